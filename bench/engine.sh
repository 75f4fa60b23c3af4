#!/usr/bin/env bash
# Whole-operation benchmark of the difference engine against the best open delta tools, on the
# real successive-version corpus, in one run on one machine.
#
#   bench/engine.sh [CORPUS_DIR]            (default /work/corpus; fetched when missing)
#
# Two parts, both against the best open tools in the same run:
#  - pairs of single files (the shared corpus plus bench/fetch-pairs.sh: a native executable and
#    a JSON file far apart), through the engine command below;
#  - multi-file sets (bench/make-rule-set.sh: a real ad-block rule set, and the same with an
#    exact repeat of over 100 MB), end to end through `nolpatch build` / `nolpatch apply` on the
#    encrypted sets, the engine alone on the joined files, and the tools on the plain folders
#    (hdiffz directory mode) and the joined files.
#
# Environment:
#   ENGINE_CLI  engine command taking `build OLD NEW PATCH --option N` and `apply OLD PATCH OUT`
#               (default: nol-engine, the whole engine, from a Release build directory; else the
#               delta-core driver nol-delta-core)
#   PAIRS       pairs to run (default: dea-near bcd-near ciu-near geo-near adg-near exe-patch
#               json-far)
#   SETS        sets to run (default: rules twice; "" for none); SETS_DIR holds them (default
#               /work/sets, made when missing); NOLPATCH the tool (default: from the build folder
#               of the engine)
#   SET_REPEAT  runs per measurement for the sets (default 1)
#   SKIP        tools to leave out, e.g. "zstd-22 bsdiff" (zstd-22 takes 10-35 s per 20 MB pair,
#               minutes on a set; bsdiff minutes and gigabytes on a set)
#   REPEAT      runs per measurement, the median is shown (default 3)
#   CPU         core to pin every command to with taskset (default: none)
#   ANCHORS     ANCHORS.md with the reference minimum patch per pair
#               (default /work/shared/bench/ANCHORS.md)
#
# Per pair and tool: patch bytes, build and apply wall seconds, peak RSS of build and apply
# (GNU time), and a byte-for-byte check of the applied file. Then the engine's ratios to the
# reference tools.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
corpus="${1:-/work/corpus}"
pairs="${PAIRS-dea-near bcd-near ciu-near geo-near adg-near exe-patch json-far}"
sets="${SETS-rules twice}"
sets_dir="${SETS_DIR:-/work/sets}"
set_repeat="${SET_REPEAT:-1}"
hdiff=/work/shared/tools/hdiffpatch
skip=" ${SKIP:-} "
repeat="${REPEAT:-3}"
anchors="${ANCHORS:-/work/shared/bench/ANCHORS.md}"
gnu_time=/usr/bin/time

# The whole engine (pbld64/patchw64 through nol-engine) from the release preset's build of this
# tree, else from another Release build of it, else the bare delta-core driver.
find_engine() {
    local c dir
    for c in "$repo"/build/release/diffengine/tools/nol-engine "$repo"/build/*/diffengine/tools/nol-engine \
        "$repo"/build/*/diffengine/core/nol-delta-core; do
        dir="${c%/diffengine/*}"
        if [[ -x "$c" ]] && grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$dir/CMakeCache.txt" 2>/dev/null &&
            ! grep -q 'fsanitize' "$dir/CMakeCache.txt"; then
            echo "$c"
            return
        fi
    done
}
engine="${ENGINE_CLI:-$(find_engine)}"
if [[ -z "$engine" ]]; then
    echo "no engine: build the release preset (nol-engine) or set ENGINE_CLI" >&2
    exit 2
fi
for tool in bsdiff bspatch xdelta3 zstd "$gnu_time"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

for tool in "$hdiff/hdiffz" "$hdiff/hpatchz"; do
    [[ -x "$tool" ]] || { echo "missing $tool" >&2; exit 2; }
done
if [[ ! -f "$corpus/dea-near.old" ]]; then
    fetch=/work/shared/bench/fetch-corpus.sh
    [[ -x "$fetch" ]] || { echo "no corpus at $corpus and no $fetch" >&2; exit 2; }
    "$fetch" "$corpus"
fi
[[ -f "$corpus/exe-patch.old" && -f "$corpus/json-far.old" ]] || "$here/fetch-pairs.sh" "$corpus"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
pin=()
[[ -n "${CPU:-}" ]] && pin=(taskset -c "$CPU")

# measure OUTFILE CMD...: runs CMD, appends "seconds rss_kb status" to OUTFILE.
measure() {
    local out="$1"
    shift
    local t0 t1 rc=0
    t0=$(date +%s%N)
    "${pin[@]}" "$gnu_time" -f "%M" -o "$scratch/rss" "$@" >/dev/null 2>"$scratch/err" || rc=$?
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000 )) $(tail -n 1 "$scratch/rss") $rc" >>"$out"
}

# median FILE COLUMN
median() {
    sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

pow2_at_least() {
    local n=$1 p=1
    while (( p < n )); do p=$(( p * 2 )); done
    echo "$p"
}

# The smallest patch of a pair in the summary table of ANCHORS.md: "| pair | tool (32,583, 1.3 %) |".
anchor_min() {
    [[ -f "$anchors" ]] || return 0
    grep -E "^\| $1 \| [^|]*\([0-9,]+, [0-9.]+ %\)" "$anchors" | head -n 1 |
        sed -E 's/^[^(]*\(([0-9,]+),.*/\1/' | tr -d ,
}

# run_tool NAME PAIR BUILD-CMD... -- APPLY-CMD... ; patch at $scratch/patch, output $scratch/out,
# checked against $expect (default: the pair's new file; a folder is compared file by file);
# with premake=1 the output folder is made before the apply
run_tool() {
    local name="$1" pair="$2" want="${expect:-$corpus/$2.new}"
    shift 2
    local build=() apply=()
    while [[ "$1" != "--" ]]; do build+=("$1"); shift; done
    shift
    apply=("$@")
    rm -f "$scratch/b" "$scratch/a"
    local verify=ok i
    for (( i = 0; i < ${runs:-$repeat}; i++ )); do
        rm -rf "$scratch/patch" "$scratch/out"
        [[ -n "${premake:-}" ]] && mkdir "$scratch/out"
        measure "$scratch/b" "${build[@]}"
        measure "$scratch/a" "${apply[@]}"
        if [[ -d "$want" ]]; then
            diff -rq "$scratch/out" "$want" >/dev/null || verify=FAIL
        elif ! cmp -s "$scratch/out" "$want"; then
            verify=FAIL
        fi
    done
    if awk '$3 != 0 { bad = 1 } END { exit !bad }' "$scratch/b" "$scratch/a"; then verify=FAIL; fi
    local bytes bs as br ar
    bytes=$(stat -c %s "$scratch/patch" 2>/dev/null || echo 0)
    [[ "$verify" == ok ]] || cat "$scratch/err" >&2
    bs=$(median "$scratch/b" 1); br=$(median "$scratch/b" 2)
    as=$(median "$scratch/a" 1); ar=$(median "$scratch/a" 2)
    printf '%s %s %s %s %s %s %s %s\n' "$pair" "$name" "$bytes" "$bs" "$as" "$br" "$ar" "$verify" \
        >>"$scratch/results"
}

for pair in $pairs; do
    old="$corpus/$pair.old"
    new="$corpus/$pair.new"
    [[ -f "$old" && -f "$new" ]] || { echo "missing pair $pair in $corpus" >&2; continue; }
    p="$scratch/patch"
    o="$scratch/out"
    oldsize=$(stat -c %s "$old")
    window=$(pow2_at_least "$oldsize")
    echo "running $pair ..." >&2
    for opt in 0 3; do
        name="engine-opt$opt"
        [[ "$skip" == *" $name "* ]] && continue
        run_tool "$name" "$pair" "$engine" build "$old" "$new" "$p" --option "$opt" -- \
            "$engine" apply "$old" "$p" "$o"
    done
    [[ "$skip" == *" hdiffz-m "* ]] ||
        run_tool hdiffz-m "$pair" "$hdiff/hdiffz" -m-6 -SD -c-lzma2-9-16m "$old" "$new" "$p" -- \
            "$hdiff/hpatchz" "$old" "$p" "$o"
    [[ "$skip" == *" hdiffz-m-p1 "* ]] ||
        run_tool hdiffz-m-p1 "$pair" "$hdiff/hdiffz" -m-6 -SD -c-lzma2-9-16m -p-1 "$old" "$new" "$p" -- \
            "$hdiff/hpatchz" "$old" "$p" "$o"
    [[ "$skip" == *" hdiffz-s "* ]] ||
        run_tool hdiffz-s "$pair" "$hdiff/hdiffz" -s-64 -SD -c-lzma2-9-16m "$old" "$new" "$p" -- \
            "$hdiff/hpatchz" "$old" "$p" "$o"
    [[ "$skip" == *" bsdiff "* ]] ||
        run_tool bsdiff "$pair" bsdiff "$old" "$new" "$p" -- bspatch "$old" "$o" "$p"
    [[ "$skip" == *" xdelta3 "* ]] ||
        run_tool xdelta3 "$pair" xdelta3 -f -e -9 -A -B "$window" -s "$old" "$new" "$p" -- \
            xdelta3 -f -d -B "$window" -s "$old" "$p" "$o"
    [[ "$skip" == *" zstd-22 "* ]] ||
        run_tool zstd-22 "$pair" zstd -q -f --ultra -22 --long=31 "--patch-from=$old" "$new" -o "$p" -- \
            zstd -q -f -d --long=31 "--patch-from=$old" "$p" -o "$o"
    [[ "$skip" == *" zstd-19 "* ]] ||
        run_tool zstd-19 "$pair" zstd -q -f -19 --long=31 "--patch-from=$old" "$new" -o "$p" -- \
            zstd -q -f -d --long=31 "--patch-from=$old" "$p" -o "$o"
    echo "$pair $oldsize $(anchor_min "$pair")" >>"$scratch/sizes"
done

# ---- Multi-file sets ----------------------------------------------------------------------
nolpatch="${NOLPATCH:-${engine%/diffengine/*}/tools/nolpatch/nolpatch}"
core="${engine%/diffengine/*}/diffengine/core/nol-delta-core"
engine_dir="${engine%/diffengine/*}/engine"
if [[ -n "$sets" ]]; then
    [[ -x "$nolpatch" ]] || { echo "no nolpatch tool at $nolpatch (set NOLPATCH)" >&2; exit 2; }
    [[ -d "$sets_dir/rules" ]] || "$here/make-rule-set.sh" "$sets_dir" "$nolpatch"
fi
for set in $sets; do
    d="$sets_dir/$set"
    [[ -d "$d/old" ]] || { echo "missing set $d" >&2; continue; }
    p="$scratch/patch"
    o="$scratch/out"
    oldsize=$(stat -c %s "$d/old.joined")
    window=$(pow2_at_least "$oldsize")
    echo "running set $set ..." >&2
    runs=$set_repeat
    for opt in 0 1 3; do
        name="nolpatch-opt$opt"
        [[ "$skip" == *" $name "* ]] && continue
        premake=1 expect="$d/new" run_tool "$name" "$set" "$nolpatch" -q build --engine "$engine_dir" \
            --option "$opt" "$d/old" "$d/new" "$p" -- \
            "$nolpatch" -q apply --engine "$engine_dir" "$d/old" "$p" "$o"
    done
    [[ "$skip" == *" hdiffz-dir "* ]] ||
        expect="$d/new-plain" run_tool hdiffz-dir "$set" "$hdiff/hdiffz" -m-6 -SD -c-lzma2-9 \
            "$d/old-plain" "$d/new-plain" "$p" -- "$hdiff/hpatchz" "$d/old-plain" "$p" "$o"
    j_old="$d/old.joined"
    j_new="$d/new.joined"
    if [[ -x "$core" ]]; then
        for opt in 0 3; do
            [[ "$skip" == *" core-opt$opt "* ]] ||
                expect="$j_new" run_tool "core-opt$opt" "$set" "$core" build "$j_old" "$j_new" "$p" \
                    --option "$opt" -- "$core" apply "$j_old" "$p" "$o"
        done
    fi
    [[ "$skip" == *" hdiffz-m "* ]] ||
        expect="$j_new" run_tool hdiffz-m "$set" "$hdiff/hdiffz" -m-6 -SD -c-lzma2-9-16m \
            "$j_old" "$j_new" "$p" -- "$hdiff/hpatchz" "$j_old" "$p" "$o"
    [[ "$skip" == *" hdiffz-s "* ]] ||
        expect="$j_new" run_tool hdiffz-s "$set" "$hdiff/hdiffz" -s-64 -SD -c-lzma2-9-16m \
            "$j_old" "$j_new" "$p" -- "$hdiff/hpatchz" "$j_old" "$p" "$o"
    [[ "$skip" == *" xdelta3 "* ]] ||
        expect="$j_new" run_tool xdelta3 "$set" xdelta3 -f -e -9 -A -B "$window" -s "$j_old" "$j_new" "$p" -- \
            xdelta3 -f -d -B "$window" -s "$j_old" "$p" "$o"
    [[ "$skip" == *" zstd-22 "* ]] ||
        expect="$j_new" run_tool zstd-22 "$set" zstd -q -f --ultra -22 --long=31 "--patch-from=$j_old" "$j_new" -o "$p" -- \
            zstd -q -f -d --long=31 "--patch-from=$j_old" "$p" -o "$o"
    [[ "$skip" == *" bsdiff "* ]] ||
        expect="$j_new" run_tool bsdiff "$set" bsdiff "$j_old" "$j_new" "$p" -- bspatch "$j_old" "$o" "$p"
    unset runs
    echo "$set $oldsize" >>"$scratch/sizes"
done

echo "engine: $engine"
echo "repeat: $repeat (median), pinned: ${CPU:-no}, $(date -u +%Y-%m-%dT%H:%MZ)"
echo
awk -v sizes="$scratch/sizes" '
    BEGIN {
        while ((getline line < sizes) > 0) { split(line, f, " "); oldsz[f[1]] = f[2]; anchor[f[1]] = f[3] }
    }
    {
        pair = $1; tool = $2
        if (!(pair in seen)) { seen[pair] = 1; order[++npairs] = pair }
        key = pair SUBSEP tool
        bytes[key] = $3; bs[key] = $4 / 1e6; as[key] = $5 / 1e6; br[key] = $6 / 1024; ar[key] = $7 / 1024
        ok[key] = $8; tools[pair] = tools[pair] " " tool
    }
    function ratio(a, b) { return (b > 0) ? sprintf("%.2f", a / b) : "-" }
    END {
        for (i = 1; i <= npairs; i++) {
            pair = order[i]
            printf "### %s (old %d bytes)\n\n", pair, oldsz[pair]
            print "| tool | patch bytes | build s | apply s | build RSS MB | apply RSS MB | verify |"
            print "|---|---:|---:|---:|---:|---:|---|"
            n = split(tools[pair], t, " ")
            best = ""; bestApply = ""
            for (j = 1; j <= n; j++) {
                k = pair SUBSEP t[j]
                printf "| %s | %d | %.3f | %.3f | %.1f | %.1f | %s |\n", t[j], bytes[k], bs[k], as[k], br[k], ar[k], ok[k]
                if (t[j] !~ /^engine/ && ok[k] == "ok" && (best == "" || bytes[k] < bytes[pair SUBSEP best])) best = t[j]
            }
            n0 = pair SUBSEP "nolpatch-opt0"; hd = pair SUBSEP "hdiffz-dir"
            if (n0 in bytes) {
                print ""
                for (j = 1; j <= n; j++) {
                    k = pair SUBSEP t[j]
                    if (t[j] != "nolpatch-opt0" && bytes[k] > 0) printf "- nolpatch-opt0 size / %s: %s, build time: %s, build RSS: %s\n", t[j], ratio(bytes[n0], bytes[k]), ratio(bs[n0], bs[k]), ratio(br[n0], br[k])
                }
                printf "- nolpatch-opt0 build RSS / old joined size: %s (target <= 5)\n", ratio(br[n0] * 1048576, oldsz[pair])
            }
            e0 = pair SUBSEP "engine-opt0"; e3 = pair SUBSEP "engine-opt3"
            zs = pair SUBSEP "zstd-19"; bsd = pair SUBSEP "bsdiff"
            print ""
            if (e0 in bytes) {
                if (best != "") printf "- opt0 size / best reference (%s): %s\n", best, ratio(bytes[e0], bytes[pair SUBSEP best])
                if (anchor[pair] != "") printf "- opt0 size / ANCHORS.md minimum (%d): %s (target <= 1)\n", anchor[pair], ratio(bytes[e0], anchor[pair])
                if (zs in as) printf "- opt0 apply / zstd -d --patch-from: %s (target <= 0.6)\n", ratio(as[e0], as[zs])
                printf "- opt0 apply RSS - old - new: %.1f MB (target <= 32)\n", ar[e0] - oldsz[pair] / 1048576 * 2
                if (bsd in bs) printf "- opt0 build / bsdiff: %s (target <= 0.5)\n", ratio(bs[e0], bs[bsd])
                printf "- opt0 build RSS / old size: %s (target <= 6)\n", ratio(br[e0] * 1048576, oldsz[pair])
            }
            if (e3 in bytes) {
                if (bsd in bs) printf "- opt3 build / bsdiff: %s (target <= 0.1)\n", ratio(bs[e3], bs[bsd])
                if (e0 in bytes) printf "- opt3 size / opt0 size: %s (target <= 1.5)\n", ratio(bytes[e3], bytes[e0])
            }
            print ""
        }
    }' "$scratch/results"
