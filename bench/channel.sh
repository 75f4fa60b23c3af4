#!/usr/bin/env bash
# The update channel on the real rule set: a publish with K = 4 earlier releases (4 builds side
# by side, each checked by applying it) against the same 4 builds run one after the other with
# `nolpatch build`, the peak memory of each (the whole process tree, sampled), and an update of a
# host from each of the 4 releases.
#
#   bench/channel.sh WORK [BUILD]      BUILD: a release build tree (default build/release)
#
# WORK/releases/ is made by `bench/make-rule-set.sh --releases WORK NOLPATCH` when missing
# (@adguard/dnr-rulesets 3.3.20260320140136 and the four releases before it, from npm). The
# channel is first filled with the four earlier releases (not timed), then the newest is
# published into it. Prints one table; CPU figures are the whole tree's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:?usage: bench/channel.sh WORK [BUILD]}
build=$(cd "${2:-$root/build/release}" && pwd)
nolpatch=$build/tools/nolpatch/nolpatch
mkdir -p "$work"
work=$(cd "$work" && pwd)
[[ -d "$work/releases/old4" ]] || bash "$root/bench/make-rule-set.sh" --releases "$work" "$nolpatch"
rel=$work/releases
run=$work/channel-run
rm -rf "$run"
mkdir -p "$run"

# measure LABEL CMD...: wall seconds, CPU seconds and the peak of the summed RSS of the command's
# process tree (sampled every 20 ms), as one row.
measure() {
    local label=$1
    shift
    python3 - "$label" "$@" <<'PY'
import os, subprocess, sys, time
label, command = sys.argv[1], sys.argv[2:]

def tree_rss(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(pid))
        except OSError:
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total

start = time.monotonic()
process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
peak = 0
while process.poll() is None:
    peak = max(peak, tree_rss(process.pid))
    time.sleep(0.02)
wall = time.monotonic() - start
err = process.stderr.read().decode()
if process.returncode != 0:
    sys.exit(f"{label}: failed ({process.returncode}):\n{err}")
cpu = os.times()  # this sampler's children: the command, with every descendant it waited for
print(f"| {label} | {wall:.1f} | {cpu.children_user + cpu.children_system:.1f} | {peak / 1e6:.0f} |")
PY
}

"$nolpatch" -q keygen "$run/key.sec" "$run/key.pub"
channel=$run/channel
for i in 4 3 2 1; do
    "$nolpatch" -q publish "$channel" "$rel/old$i" --key "$run/key.sec" --keep 4
done

echo "| what | wall s | CPU s | peak MB (process tree) |"
echo "|---|---:|---:|---:|"
measure "publish, K = 4 (4 builds side by side, 4 checks)" \
    "$nolpatch" -q publish "$channel" "$rel/new" --key "$run/key.sec" --keep 4
for i in 1 2 3 4; do
    measure "nolpatch build old$i -> new" "$nolpatch" -q build "$rel/old$i" "$rel/new" "$run/seq$i.diff"
done
for i in 1 2 3 4; do
    rm -rf "$run/host$i"
    cp -r "$rel/old$i" "$run/host$i"
    measure "update from old$i" "$nolpatch" -q update "$run/host$i" "$channel" --key "$run/key.pub"
done
latest=$("$nolpatch" hash "$rel/new" | cut -d' ' -f1)
for i in 1 2 3 4; do
    got=$("$nolpatch" hash "$run/host$i" | cut -d' ' -f1)
    [[ "$got" == "$latest" ]] || { echo "host$i ends at $got, not $latest" >&2; exit 1; }
done
echo
for i in 1 2 3 4; do
    from=$("$nolpatch" hash "$rel/old$i" | cut -d' ' -f1)
    echo "old$i: difference file $(stat -c %s "$channel/updates/from-$from-to-$latest.diff") bytes," \
        "sequential build $(stat -c %s "$run/seq$i.diff") bytes"
done
echo "every host ends at release $latest"
