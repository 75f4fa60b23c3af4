#!/usr/bin/env bash
# Whole-operation benchmark of the difference engine against the best open delta tools, in one
# run on one machine:
#
#   bench/engine.sh [PART...]     parts: corpus (default), sets, releases, table
#
#  corpus    every pair of bench/corpus/pairs.tsv (bench/fetch-corpus.sh fetches them): the size
#            of option 0's difference file (through nol-engine, header included) against
#            hdiffz -m-6 -SD -c-lzma2-9-16m, zstd --ultra -22 --long=31 --patch-from, xdelta3 -9
#            and bsdiff; build CPU seconds (user + system), wall seconds pinned to one core and
#            on all cores, peak memory; options 1-3's sizes; the apply's time and memory.
#  sets      the multi-file sets of bench/make-rule-set.sh (a real ad-block rule set, and the
#            same with an exact repeat of over 100 MB), end to end through `nolpatch build` /
#            `nolpatch apply`, the engine alone on the joined files, and hdiffz; on all cores
#            and pinned to 2 cores.
#  table     the corpus table again from the RESULTS of an earlier run (TABLE_FROM=FILE)
#  releases  the build of K releases: difference files from each of 4 earlier releases of the
#            rule set to the newest, the 4 builds at once on 4 cores (taskset -c 0-3), against
#            hdiffz doing the same.
#
# Environment:
#   ENGINE_CLI  nol-engine (default: from the release preset's build of this tree)
#   NOL_CORPUS  the corpus folder (default ~/.cache/nolpatch/corpus; fetched when missing)
#   PAIRS       pair ids to run (default: every pair of pairs.tsv; "quick" for the gate's)
#   SKIP        tools to leave out, e.g. "bsdiff zstd-22 opt123"
#   CORE        the core the one-core runs are pinned to (default 1)
#   JOBS        one-core runs of that many pairs at once, each on its own core from CORE on
#               (default 1; more is quicker but the pairs then share caches and memory bandwidth)
#   SETS_DIR    where make-rule-set.sh puts the sets (default /work/sets)
#   RESULTS     keep the raw results (TSV) in this file
#
# Every applied file is compared byte for byte with the pair's new file.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
corpus="${NOL_CORPUS:-${HOME:-/tmp}/.cache/nolpatch/corpus}"
hdiff=/work/shared/tools/hdiffpatch
skip=" ${SKIP:-} "
core="${CORE:-1}"
jobs="${JOBS:-1}"
sets_dir="${SETS_DIR:-/work/sets}"
parts="${*:-corpus}"
allcores="0-$(($(nproc) - 1))"

engine="${ENGINE_CLI:-$repo/build/release/diffengine/tools/nol-engine}"
[[ -x "$engine" ]] || { echo "no engine at $engine: build the release preset or set ENGINE_CLI" >&2; exit 2; }
for tool in bsdiff bspatch xdelta3 zstd /usr/bin/time "$hdiff/hdiffz" "$hdiff/hpatchz"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
results="$scratch/results.tsv"
: >"$results"

pow2_at_least() {
    local n=$1 p=1
    while (( p < n )); do p=$(( p * 2 )); done
    echo "$p"
}

# run CORES OUT CMD...: runs CMD pinned to CORES; prints "wall_s cpu_s rss_kb rc"
run() {
    local cores=$1 out=$2 rc=0 t0 t1
    shift 2
    t0=$(date +%s%N)
    taskset -c "$cores" /usr/bin/time -f '%U %S %M' -o "$out.time" "$@" >/dev/null 2>"$out.err" || rc=$?
    t1=$(date +%s%N)
    awk -v w="$(( (t1 - t0) / 1000000 ))" -v rc="$rc" \
        'END { printf "%.3f %.3f %d %d\n", w / 1000, $1 + $2, $3, rc }' "$out.time"
}

# record PAIR TOOL MODE BYTES WALL CPU RSS_KB VERIFY
record() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"
}

# measure PAIR TOOL MODE CORES "BUILD..." "APPLY..." [CHECK]: build and apply once on CORES,
# record both (modes MODE and MODE-apply) and check the output against the new file
measure() {
    local pair=$1 tool=$2 mode=$3 cores=$4 build=$5 apply=$6 w="$scratch/$1.$2.$3"
    local b a bytes verify=ok
    rm -f "$w.patch" "$w.out"
    read -r -a cmd <<<"$build"
    b=$(run "$cores" "$w.b" "${cmd[@]}")
    bytes=$(stat -c %s "$w.patch" 2>/dev/null || echo 0)
    read -r -a cmd <<<"$apply"
    a=$(run "$cores" "$w.a" "${cmd[@]}")
    cmp -s "$w.out" "$corpus/$pair.new" || verify=FAIL
    [[ "${b##* }" == 0 && "${a##* }" == 0 ]] || verify=FAIL
    if [[ "$verify" != ok ]]; then
        echo "$pair $tool $mode: FAILED" >&2
        cat "$w.b.err" "$w.a.err" >&2
    fi
    read -r bw bc br _ <<<"$b"
    read -r aw ac ar _ <<<"$a"
    record "$pair" "$tool" "$mode" "$bytes" "$bw" "$bc" "$br" "$verify"
    record "$pair" "$tool" "$mode-apply" "$bytes" "$aw" "$ac" "$ar" "$verify"
    rm -f "$w.patch" "$w.out"
}

# The tools, by name: build and apply commands with $o $n $p $r (old, new, patch, result).
tool_cmds() {
    local name=$1 o=$2 n=$3 p=$4 r=$5 window
    # xdelta3's source window covers the whole old file (its floor is 512 KiB)
    window=$(pow2_at_least "$(stat -c %s "$o")")
    (( window >= 524288 )) || window=524288
    case "$name" in
        opt0 | opt1 | opt2 | opt3)
            echo "$engine build $o $n $p --option ${name#opt}"
            echo "$engine apply $o $p $r" ;;
        hdiffz)
            echo "$hdiff/hdiffz -m-6 -SD -c-lzma2-9-16m -f $o $n $p"
            echo "$hdiff/hpatchz -f $o $p $r" ;;
        zstd-22)
            echo "zstd -q -f --ultra -22 --long=31 --patch-from=$o $n -o $p"
            echo "zstd -q -f -d --long=31 --patch-from=$o $p -o $r" ;;
        xdelta3)
            echo "xdelta3 -f -e -9 -A -D -B $window -s $o $n $p"
            echo "xdelta3 -f -d -D -B $window -s $o $p $r" ;;
        bsdiff)
            echo "bsdiff $o $n $p"
            echo "bspatch $o $r $p" ;;
    esac
}

# one_pair PAIR CORES MODE TOOLS...: measures each tool on the pair
one_pair() {
    local pair=$1 cores=$2 mode=$3 t w
    shift 3
    w="$scratch/$pair"
    for t in "$@"; do
        [[ "$skip" == *" $t "* ]] && continue
        [[ "$t" == opt[123] && "$skip" == *" opt123 "* ]] && continue
        mapfile -t c < <(tool_cmds "$t" "$corpus/$pair.old" "$corpus/$pair.new" "$w.$t.$mode.patch" \
            "$w.$t.$mode.out")
        measure "$pair" "$t" "$mode" "$cores" "${c[0]}" "${c[1]}"
    done
}

corpus_part() {
    local ids id k=0 pids=()
    [[ -f "$corpus/MANIFEST_OK" ]] || true
    if [[ "${PAIRS:-}" == quick ]]; then
        "$here/fetch-corpus.sh" --quick "$corpus"
        ids=$(awk -F'\t' '!/^#/ && $3 == "quick" { print $1 }' "$here/corpus/pairs.tsv")
    elif [[ -n "${PAIRS:-}" ]]; then
        ids=$PAIRS
    else
        "$here/fetch-corpus.sh" "$corpus"
        ids=$(awk -F'\t' '!/^#/ && NF >= 7 { print $1 }' "$here/corpus/pairs.tsv")
    fi
    # One core: the engine's option 0, hdiffz, and the single-threaded tools, JOBS pairs at once.
    for id in $ids; do
        [[ -f "$corpus/$id.old" && -f "$corpus/$id.new" ]] || { echo "missing pair $id" >&2; continue; }
        echo "$id: one core ..." >&2
        one_pair "$id" $((core + k)) one opt0 hdiffz zstd-22 xdelta3 bsdiff &
        pids+=($!)
        k=$(( (k + 1) % jobs ))
        if (( ${#pids[@]} >= jobs )); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
    done
    wait
    # All cores, one pair at a time: the multi-threaded builders, and options 1-3.
    for id in $ids; do
        [[ -f "$corpus/$id.old" ]] || continue
        echo "$id: all cores ..." >&2
        one_pair "$id" "$allcores" all opt0 hdiffz opt1 opt2 opt3
    done
    corpus_table "$ids"
}

# The corpus table from the results: one row per pair. Memory "beyond the process" is the peak
# less that of the same build on two one-byte files (the process itself).
corpus_table() {
    local ids=$1 base abase
    printf 'a' >"$scratch/tiny.old"
    printf 'b' >"$scratch/tiny.new"
    base=$(run 1 "$scratch/tiny" "$engine" build "$scratch/tiny.old" "$scratch/tiny.new" "$scratch/tiny.p" | cut -d' ' -f3)
    abase=$(run 1 "$scratch/tiny" "$engine" apply "$scratch/tiny.old" "$scratch/tiny.p" "$scratch/tiny.out" | cut -d' ' -f3)
    echo "engine: $engine ($(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'))," \
        "$(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, one-core runs on core $core, JOBS=$jobs"
    echo
    for id in $ids; do
        [[ -f "$corpus/$id.old" ]] || continue
        printf '%s\t%s\t%s\n' "$id" "$(stat -c %s "$corpus/$id.old")" "$(stat -c %s "$corpus/$id.new")"
    done >"$scratch/sizes"
    awk -F'\t' -v sizes="$scratch/sizes" -v base="$base" -v abase="$abase" '
        BEGIN {
            while ((getline line < sizes) > 0) {
                split(line, f, "\t"); order[++n] = f[1]; oldsz[f[1]] = f[2]; newsz[f[1]] = f[3]
            }
        }
        { k = $1 SUBSEP $2 SUBSEP $3; bytes[k] = $4; wall[k] = $5; cpu[k] = $6; rss[k] = $7; ok[k] = $8 }
        function v(p, t, m, what) { k = p SUBSEP t SUBSEP m; return (k in bytes) ? what[k] : "" }
        function r(a, b) { return (a != "" && b != "" && b > 0) ? sprintf("%.2f", a / b) : "-" }
        function mb(kb) { return kb == "" ? "-" : sprintf("%.0f", (kb > 0 ? kb : 0) / 1024) }
        END {
            print "| pair | old -> new bytes | opt0 | best tool | opt0 / best | hdiffz | zstd -22 | xdelta3 | bsdiff | min opt1-3 | opt0 CPU s | hdiffz CPU s | CPU / hdiffz | opt0 1-core s | hdiffz 1-core s | opt0 all-core s | hdiffz all-core s | opt0 MB beyond process | target MB | hdiffz MB | apply MB beyond old+new | verify |"
            print "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
            nt = split("hdiffz zstd-22 xdelta3 bsdiff", tools, " ")
            for (i = 1; i <= n; i++) {
                p = order[i]
                o0 = v(p, "opt0", "one", bytes)
                best = ""; bt = ""
                verify = "ok"
                for (j = 1; j <= nt; j++) {
                    b = v(p, tools[j], "one", bytes)
                    if (b != "" && v(p, tools[j], "one", ok) == "ok" && (best == "" || b + 0 < best + 0)) { best = b; bt = tools[j] }
                }
                m123 = ""
                for (j = 1; j <= 3; j++) {
                    b = v(p, "opt" j, "all", bytes)
                    if (b != "" && (m123 == "" || b + 0 < m123 + 0)) m123 = b
                }
                for (k in ok) { split(k, kk, SUBSEP); if (kk[1] == p && ok[k] != "ok") verify = "FAIL" }
                printf "| %s | %d -> %d | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %s | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %s | %s |\n",
                    p, oldsz[p], newsz[p], o0, bt, r(o0, best),
                    v(p, "hdiffz", "one", bytes), v(p, "zstd-22", "one", bytes), v(p, "xdelta3", "one", bytes),
                    v(p, "bsdiff", "one", bytes), m123,
                    v(p, "opt0", "one", cpu), v(p, "hdiffz", "one", cpu), r(v(p, "opt0", "one", cpu), v(p, "hdiffz", "one", cpu)),
                    v(p, "opt0", "one", wall), v(p, "hdiffz", "one", wall),
                    v(p, "opt0", "all", wall), v(p, "hdiffz", "all", wall),
                    mb(v(p, "opt0", "one", rss) - base), sprintf("%.0f", (5 * oldsz[p] > 64 * 1048576 ? 5 * oldsz[p] : 64 * 1048576) / 1048576),
                    mb(v(p, "hdiffz", "one", rss)), mb(v(p, "opt0", "one-apply", rss) - abase - (oldsz[p] + newsz[p]) / 1024), verify
                if (o0 != "" && best != "") { lr = log(o0 / best); sum += lr; cnt++; if (o0 + 0 <= best + 0) wins++ }
            }
            if (cnt) printf "\nopt0 no larger than the best tool on %d of %d pairs; geometric mean opt0 / best %.3f\n", wins, cnt, exp(sum / cnt)
        }' "$results"
}

# ---- Multi-file sets ----------------------------------------------------------------------
sets_part() {
    local nolpatch="${engine%/diffengine/*}/tools/nolpatch/nolpatch"
    local engine_dir="${engine%/diffengine/*}/engine" set d cores
    [[ -d "$sets_dir/rules" ]] || "$here/make-rule-set.sh" "$sets_dir" "$nolpatch"
    echo "| set | tool | cores | size | build wall s | build CPU s | build MB | apply s | apply MB |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
    for set in ${SETS-rules twice}; do
        d="$sets_dir/$set"
        for cores in "$allcores" 0-1; do
            set_row "$set" nolpatch-opt0 "$cores" "$d/new" \
                "$nolpatch -q build --engine $engine_dir --option 0 $d/old $d/new @P" \
                "$nolpatch -q apply --engine $engine_dir $d/old @P @R" premake
            set_row "$set" hdiffz-dir "$cores" "$d/new-plain" \
                "$hdiff/hdiffz -m-6 -SD -c-lzma2-9 -f $d/old-plain $d/new-plain @P" \
                "$hdiff/hpatchz -f $d/old-plain @P @R"
            set_row "$set" hdiffz-joined "$cores" "$d/new.joined" \
                "$hdiff/hdiffz -m-6 -SD -c-lzma2-9-16m -f $d/old.joined $d/new.joined @P" \
                "$hdiff/hpatchz -f $d/old.joined @P @R"
        done
    done
}

# set_row SET TOOL CORES EXPECT BUILD APPLY [premake]: one row of the sets table
set_row() {
    local set=$1 tool=$2 cores=$3 want=$4 w="$scratch/set" b a bytes verify=ok
    [[ "$skip" == *" $tool "* ]] && return 0
    rm -rf "$w.patch" "$w.out"
    [[ -n "${7:-}" ]] && mkdir "$w.out"
    read -r -a cmd <<<"${5//@P/$w.patch}"
    b=$(run "$cores" "$w.b" "${cmd[@]}")
    bytes=$(stat -c %s "$w.patch" 2>/dev/null || echo 0)
    local ap="${6//@P/$w.patch}"
    read -r -a cmd <<<"${ap//@R/$w.out}"
    a=$(run "$cores" "$w.a" "${cmd[@]}")
    if [[ -d "$want" ]]; then diff -rq "$w.out" "$want" >/dev/null || verify=FAIL
    else cmp -s "$w.out" "$want" || verify=FAIL; fi
    [[ "$verify" == ok ]] || cat "$w.b.err" "$w.a.err" >&2
    read -r bw bc br _ <<<"$b"
    read -r aw _ ar _ <<<"$a"
    printf '| %s | %s | %s | %d | %.2f | %.2f | %.0f | %.2f | %.0f |%s\n' "$set" "$tool" "$cores" "$bytes" \
        "$bw" "$bc" "$((br / 1024))" "$aw" "$((ar / 1024))" "$([[ $verify == ok ]] || echo ' FAIL')"
    rm -rf "$w.patch" "$w.out"
}

# ---- The build of K releases ----------------------------------------------------------------
# Difference files from each of 4 earlier releases to the newest, built at once on 4 cores.
releases_part() {
    local rel="$sets_dir/releases" tool t0 t1 i pids cpu rss bytes
    [[ -f "$rel/new.joined" ]] || "$here/make-rule-set.sh" --releases "$sets_dir"
    echo "| tool | 4 builds at once on cores 0-3: wall s | CPU s | peak MB (largest build) | bytes (sum of 4) |"
    echo "|---|---:|---:|---:|---:|"
    for tool in opt0 hdiffz; do
        [[ "$skip" == *" $tool "* ]] && continue
        t0=$(date +%s%N)
        pids=()
        for i in 1 2 3 4; do
            mapfile -t c < <(tool_cmds "$tool" "$rel/old$i.joined" "$rel/new.joined" "$scratch/rel$i.patch" "$scratch/rel$i.out")
            read -r -a cmd <<<"${c[0]}"
            taskset -c 0-3 /usr/bin/time -f '%U %S %M' -o "$scratch/rel$i.time" "${cmd[@]}" >/dev/null 2>&1 &
            pids+=($!)
        done
        wait "${pids[@]}"
        t1=$(date +%s%N)
        cpu=$(cat "$scratch"/rel?.time | awk '{ s += $1 + $2 } END { printf "%.1f", s }')
        rss=$(cat "$scratch"/rel?.time | awk '$3 > m { m = $3 } END { printf "%.0f", m / 1024 }')
        bytes=$(stat -c %s "$scratch"/rel?.patch | awk '{ s += $1 } END { print s }')
        for i in 1 2 3 4; do
            mapfile -t c < <(tool_cmds "$tool" "$rel/old$i.joined" "$rel/new.joined" "$scratch/rel$i.patch" "$scratch/rel$i.out")
            read -r -a cmd <<<"${c[1]}"
            "${cmd[@]}" >/dev/null 2>&1 && cmp -s "$scratch/rel$i.out" "$rel/new.joined" || echo "release $i $tool: FAILED" >&2
            rm -f "$scratch/rel$i.out"
        done
        printf '| %s | %.1f | %s | %s | %s |\n' "$tool" "$(( (t1 - t0) / 1000000 ))e-3" "$cpu" "$rss" "$bytes"
    done
}

for part in $parts; do
    case "$part" in
        corpus) corpus_part ;;
        sets) sets_part ;;
        releases) releases_part ;;
        table)
            # the corpus table again from a RESULTS file of an earlier run
            cp "${TABLE_FROM:?set TABLE_FROM to a RESULTS file}" "$results"
            corpus_table "$(awk -F'\t' 'NR == FNR { have[$1] = 1; next } !/^#/ && ($1 in have) { print $1 }' \
                "$results" "$here/corpus/pairs.tsv")" ;;
        *) echo "unknown part $part" >&2; exit 2 ;;
    esac
done
[[ -n "${RESULTS:-}" ]] && cp "$results" "$RESULTS"
exit 0
