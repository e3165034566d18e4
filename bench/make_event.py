#!/usr/bin/env python3
"""Writes a large event for the benchmark: one JSON object whose "items" member is an array of
small objects (numbers, short and longer texts, a boolean, a short list), about 130 bytes each,
until the text is about SIZE bytes long.

Usage: make_event.py SIZE OUT   (SIZE in bytes; 26000000 gives about 190,000 objects)"""
import json
import random
import sys

KINDS = ["click", "view", "purchase", "signup", "logout"]
WORDS = ["alpha", "beta", "gamma", "delta", "north", "south", "<tag>", "café", "line\nbreak"]


def item(i, rng):
    return {
        "id": i,
        "name": "ev-%06d" % i,
        "kind": rng.choice(KINDS),
        "ts": 1765790000 + rng.randrange(10**6) / 1000,
        "user": "user-%05d" % rng.randrange(100000),
        "ok": rng.random() < 0.5,
        "tags": [rng.choice(WORDS) for _ in range(rng.randrange(3))],
        "note": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4))),
    }


def main():
    size, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(11)
    written = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"source":"bench","items":[')
        i = 0
        while written < size:
            text = json.dumps(item(i, rng), ensure_ascii=False, separators=(",", ":"))
            if i:
                out.write(",")
            out.write(text)
            written += len(text.encode()) + 1
            i += 1
        out.write("]}\n")
    print(i)


if __name__ == "__main__":
    main()
