#!/usr/bin/env python3
"""Writes a large event for the benchmark: one JSON object whose "items" member is an array of
objects, until the text is about SIZE bytes long. Of the kind "small" (the default), small
objects (numbers, short and longer texts, a boolean, a short list), about 130 bytes each; of the
kind "long", objects of about 2 KB with a long text (some escapes and non-ASCII words in it) and
a list of floats in all their digits.

Usage: make_event.py SIZE OUT [small|long]   (SIZE in bytes; 26000000 gives about 190,000
small objects or 13,000 long ones)"""
import json
import random
import sys

KINDS = ["click", "view", "purchase", "signup", "logout"]
WORDS = ["alpha", "beta", "gamma", "delta", "north", "south", "<tag>", "café", "line\nbreak"]
LONG_WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do",
              "eiusmod", "tempor", "incididunt", "labore", "magna", "aliqua", "naïve", "Grüße", "日本語",
              "\"quoted\"", "tab\there", "path/to/file", "a<b&c", "😀"]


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


def long_item(i, rng):
    return {
        "id": i,
        "text": " ".join(rng.choice(LONG_WORDS) for _ in range(rng.randrange(100, 300))),
        "values": [rng.uniform(-1e6, 1e6) for _ in range(rng.randrange(20, 60))],
        "ratio": rng.random(),
        "tiny": rng.random() * 1e-9,
    }


def main():
    size, path = int(sys.argv[1]), sys.argv[2]
    make = long_item if len(sys.argv) > 3 and sys.argv[3] == "long" else item
    rng = random.Random(11)
    written = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"source":"bench","items":[')
        i = 0
        while written < size:
            text = json.dumps(make(i, rng), ensure_ascii=False, separators=(",", ":"))
            if i:
                out.write(",")
            out.write(text)
            written += len(text.encode()) + 1
            i += 1
        out.write("]}\n")
    print(i)


if __name__ == "__main__":
    main()
