#!/usr/bin/env python3
"""The corpus table of bench/README.md from one run of `bench/engine.sh corpus`.

  bench/corpus_table.py RESULTS PAYLOADS [--pairs bench/corpus/pairs.tsv] [--corpus DIR]

RESULTS is the run's raw results (RESULTS=FILE of engine.sh); PAYLOADS holds one line "id bytes"
per pair: the size of `nol-delta-core build OLD NEW P --option 0`'s output, the delta core's part
of the difference file. Build and apply memory are given beyond the process itself: the peak RSS
of the same build and apply on two one-byte files (--build-kb, --apply-kb; measure them on the
machine of the run) and, for the apply, the old and new files."""
import argparse
import collections
import math
import os


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("payloads")
    ap.add_argument("--pairs", default=os.path.join(here, "corpus", "pairs.tsv"))
    ap.add_argument("--corpus", default=os.path.expanduser("~/.cache/nolpatch/corpus"))
    ap.add_argument("--build-kb", type=int, default=4916)
    ap.add_argument("--apply-kb", type=int, default=4360)
    args = ap.parse_args()

    runs = collections.defaultdict(dict)  # (pair, mode) -> tool -> figures
    for line in open(args.results):
        f = line.rstrip("\n").split("\t")
        runs[(f[0], f[2])][f[1]] = dict(bytes=int(f[3]), wall=float(f[4]), cpu=float(f[5]),
                                        rss=int(f[6]), ok=f[7])
    payloads = dict(line.split() for line in open(args.payloads))

    print("| pair | kind | old -> new bytes | opt0 file | opt0 payload | best tool | file / best "
          "| payload / best | opt1-3 smallest | CPU s opt0 / hdiffz | CPU ratio "
          "| 1-core s opt0 / hdiffz | all-core s opt0 / hdiffz "
          "| build MB beyond process (target) | apply MB beyond old+new |")
    print("|---|---|---|---:|---:|---|---:|---:|---:|---|---:|---|---|---|---:|")
    n = file_wins = payload_wins = cpu_ok = build_ok = apply_ok = 0
    log_file = log_payload = 0.0
    apply_over = []
    for line in open(args.pairs):
        if line.startswith("#") or not line.strip():
            continue
        pid, kind = line.rstrip("\n").split("\t")[:2]
        one, every = runs[(pid, "one")], runs[(pid, "all")]
        if "opt0" not in one:
            continue
        n += 1
        old = os.path.getsize(os.path.join(args.corpus, pid + ".old"))
        new = os.path.getsize(os.path.join(args.corpus, pid + ".new"))
        opt0 = one["opt0"]
        file_bytes, payload_bytes = opt0["bytes"], int(payloads[pid])
        best = min((v["bytes"], t) for t, v in one.items() if t != "opt0" and v["ok"] == "ok")
        file_ratio, payload_ratio = file_bytes / best[0], payload_bytes / best[0]
        file_wins += file_ratio <= 1
        payload_wins += payload_ratio <= 1
        log_file += math.log(file_ratio)
        log_payload += math.log(payload_ratio)
        others = min(every[t]["bytes"] for t in ("opt1", "opt2", "opt3"))
        hdiffz = one["hdiffz"]
        cpu_ratio = opt0["cpu"] / hdiffz["cpu"] if hdiffz["cpu"] > 0 else float("nan")
        cpu_ok += (cpu_ratio <= 1.0) if new >= 1 << 20 else (cpu_ratio <= 1.5)
        build_mb = (opt0["rss"] - args.build_kb) / 1024
        target = max(5 * old, 64 << 20) / 2**20
        build_ok += build_mb <= target
        apply_kb = runs[(pid, "one-apply")]["opt0"]["rss"]
        apply_mb = max(0, apply_kb - args.apply_kb - (old + new) / 1024) / 1024
        apply_ok += apply_mb <= 16
        if apply_mb > 16:
            apply_over.append(f"{pid}: {apply_mb:.0f} MB")
        ratio_text = f"{cpu_ratio:.2f}" if hdiffz["cpu"] > 0 else "-"
        print(f"| {pid} | {kind} | {old:,} -> {new:,} | {file_bytes:,} | {payload_bytes:,} "
              f"| {best[1]} {best[0]:,} | **{file_ratio:.3f}** | {payload_ratio:.3f} | {others:,} "
              f"| {opt0['cpu']:.2f} / {hdiffz['cpu']:.2f} | {ratio_text} "
              f"| {opt0['wall']:.2f} / {hdiffz['wall']:.2f} "
              f"| {every['opt0']['wall']:.2f} / {every['hdiffz']['wall']:.2f} "
              f"| {build_mb:.0f} ({target:.0f}) | {apply_mb:.0f} |")
    over = f" ({', '.join(apply_over)})" if apply_over else ""
    print()
    print(f"Option 0's difference file no larger than the best tool on {file_wins} of {n} pairs "
          f"(geometric mean {math.exp(log_file / n):.3f}); its payload alone on {payload_wins} of "
          f"{n} (geometric mean {math.exp(log_payload / n):.3f}). CPU within target (<= 1.00 x "
          f"hdiffz from 1 MiB of new data, <= 1.5 x below) on {cpu_ok} of {n}; build memory "
          f"within max(5 x old, 64 MB) beyond the process on {build_ok} of {n}; apply within "
          f"old + new + 16 MB on {apply_ok} of {n}{over}.")


if __name__ == "__main__":
    main()
