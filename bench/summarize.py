#!/usr/bin/env python3
"""Reads the hyperfine JSON exports of the benchmark's rounds and the memory figures, prints each
command's median and the tool/reference ratios against their targets, and writes summary.json.

Usage: summarize.py RESULTS_DIR [PAIRS_JSON]
RESULTS_DIR holds round-*.json (hyperfine --export-json) and memory.tsv (name, KiB, target MiB).
PAIRS_JSON replaces the ratios below: a list of [label, command, reference command, target or null]."""
import glob
import json
import os
import statistics
import sys

# (label, tool command name, reference command name, target ratio)
PAIRS = [
    ("(a) login + event, http", "tool-login-http", "curl-login-http", 0.3),
    ("(b) token script + event, http", "tool-token-http", "curl-token-http", 0.6),
    ("(c) login + event, https -k", "tool-login-https", "curl-login-https", 0.4),
    ("(d) -version vs /bin/true", "tool-version", "true", 2.5),
    ("baseline (a)", "base-login-http", "curl-login-http", 0.3),
    ("baseline (b)", "base-token-http", "curl-token-http", 0.6),
    ("baseline (c)", "base-login-https", "curl-login-https", 0.4),
    ("baseline (d)", "base-version", "true", 2.5),
]


def main():
    results = sys.argv[1]
    pairs = PAIRS
    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            pairs = json.load(f)
    times = {}       # command name -> every run's wall time, all rounds
    per_round = {}   # command name -> that round's median, one per round
    cpu = {}         # command name -> that round's mean CPU time (user + system), one per round
    for path in sorted(glob.glob(os.path.join(results, "round-*.json"))):
        with open(path) as f:
            for r in json.load(f)["results"]:
                name = r.get("command")
                times.setdefault(name, []).extend(r["times"])
                per_round.setdefault(name, []).append(statistics.median(r["times"]))
                cpu.setdefault(name, []).append(r["user"] + r["system"])

    ms = lambda s: s * 1000.0
    summary = {"commands": {}, "ratios": {}, "memory": {}}
    print("%-20s %8s %8s %8s %6s" % ("command", "median", "min", "p90", "runs"))
    for name, values in times.items():
        values = sorted(values)
        p90 = values[min(len(values) - 1, int(0.9 * len(values)))]
        summary["commands"][name] = {"median_ms": ms(statistics.median(values)), "min_ms": ms(values[0]),
                                     "p90_ms": ms(p90), "runs": len(values),
                                     "round_medians_ms": [ms(v) for v in per_round[name]]}
        print("%-20s %6.2fms %6.2fms %6.2fms %6d" % (name, ms(statistics.median(values)), ms(values[0]),
                                                     ms(p90), len(values)))

    print()
    print("%-32s %9s %9s %7s %13s %7s %9s" % ("ratio tool/reference", "tool", "reference", "ratio",
                                               "per round", "target", "CPU ratio"))
    for label, tool, ref, target in pairs:
        if tool not in times or ref not in times:
            continue
        t = statistics.median(times[tool])
        c = statistics.median(times[ref])
        ratio = t / c
        rounds = [a / b for a, b in zip(per_round[tool], per_round[ref])]
        cpu_ratio = statistics.mean(cpu[tool]) / statistics.mean(cpu[ref])
        met = None if target is None else ratio <= target
        verdict = "" if met is None else "met" if met else "MISSED"
        summary["ratios"][label] = {"tool_median_ms": ms(t), "reference_median_ms": ms(c), "ratio": ratio,
                                    "round_ratios": rounds, "target": target, "met": met,
                                    "cpu_ratio": cpu_ratio}
        print("%-32s %7.2fms %7.2fms %7.3f %6.3f-%-6.3f %-7s %9.3f %s" % (label, ms(t), ms(c), ratio, min(rounds),
                                                                      max(rounds), "" if target is None else
                                                                      "<=%s" % target, cpu_ratio, verdict))

    memory = os.path.join(results, "memory.tsv")
    if os.path.exists(memory):
        print()
        print("%-36s %10s %8s" % ("peak resident memory", "MiB", "target"))
        with open(memory) as f:
            for line in f:
                name, kib, target = line.rstrip("\n").split("\t")
                mib = int(kib) / 1024.0
                ok = mib <= float(target)
                summary["memory"][name] = {"max_rss_kib": int(kib), "max_rss_mib": mib, "target_mib": float(target),
                                           "met": ok}
                print("%-36s %10.2f %6s %s" % (name, mib, "<=" + target, "met" if ok else "MISSED"))

    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump(summary, f, indent=2)


if __name__ == "__main__":
    main()
