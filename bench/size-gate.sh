#!/usr/bin/env bash
# The size gate: builds the difference file of every pair of the quick corpus (bench/corpus/
# pairs.tsv, gate "quick") with option 0, applies it, and fails when one grew by more than
# 0.5 % against bench/corpus/sizes.tsv, or when option 0 is larger than option 1, 2 or 3 on a
# pair. A change that makes a pair larger on purpose updates the table in the same commit
# (--update), so the gate always compares against what the tree says.
#
#   bench/size-gate.sh [--all] [--update] [BUILD_DIR]
#
#   BUILD_DIR  a Release build of this tree (default build/release)
#   --all      every pair of the corpus, not only the quick ones (minutes, and about 1 GB of
#              downloads the first time)
#   --update   write the sizes measured into sizes.tsv instead of comparing
#
# The pairs come from the npm registry through bench/fetch-corpus.sh, into $NOL_CORPUS
# (default ~/.cache/nolpatch/corpus), checked against bench/corpus/manifest.tsv; a fetch that
# fails fails the gate. NOL_SIZE_GATE=skip skips it (say so where you use it).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
table="$here/corpus/sizes.tsv"
corpus="${NOL_CORPUS:-${HOME:-/tmp}/.cache/nolpatch/corpus}"
all=0
update=0
build="$repo/build/release"
for arg in "$@"; do
    case "$arg" in
        --all) all=1 ;;
        --update) update=1 ;;
        -*) echo "unknown option $arg" >&2; exit 2 ;;
        *) build="$arg" ;;
    esac
done
if [[ "${NOL_SIZE_GATE:-}" == skip ]]; then
    echo "size gate skipped (NOL_SIZE_GATE=skip)"
    exit 0
fi
engine="$build/diffengine/tools/nol-engine"
[[ -x "$engine" ]] || { echo "no nol-engine in $build" >&2; exit 2; }

fetch_log="$(mktemp)"
if (( all )); then
    fetch=("$here/fetch-corpus.sh" "$corpus")
    ids=$(awk -F'\t' '!/^#/ && NF >= 7 { print $1 }' "$here/corpus/pairs.tsv")
else
    fetch=("$here/fetch-corpus.sh" --quick "$corpus")
    ids=$(awk -F'\t' '!/^#/ && $3 == "quick" { print $1 }' "$here/corpus/pairs.tsv")
fi
if ! "${fetch[@]}" 2>"$fetch_log"; then
    cat "$fetch_log" >&2
    echo "size gate: FAILED to fetch the corpus (NOL_SIZE_GATE=skip skips the gate)" >&2
    rm -f "$fetch_log"
    exit 1
fi
rm -f "$fetch_log"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
touch "$table"

# The table's size of a pair (empty when it has none).
recorded() {
    awk -F'\t' -v id="$1" '$1 == id { print $2; exit }' "$table"
}

fail=0
: >"$scratch/measured"
for id in $ids; do
    old="$corpus/$id.old"
    new="$corpus/$id.new"
    sizes=()
    for opt in 0 1 2 3; do
        "$engine" build "$old" "$new" "$scratch/p$opt" --option "$opt" >/dev/null
        "$engine" apply "$old" "$scratch/p$opt" "$scratch/out" >/dev/null
        if ! cmp -s "$scratch/out" "$new"; then
            echo "FAIL $id: option $opt does not give the new file back" >&2
            fail=1
        fi
        sizes+=("$(stat -c %s "$scratch/p$opt")")
        rm -f "$scratch/out"
        if (( all )); then break; fi  # options 1-3: on the quick pairs (and in engine.sh's table)
    done
    size=${sizes[0]}
    printf '%s\t%s\n' "$id" "$size" >>"$scratch/measured"
    for k in 1 2 3; do
        if [[ -n "${sizes[$k]:-}" ]] && (( size > sizes[k] )); then
            echo "FAIL $id: option 0 ($size bytes) larger than option $k (${sizes[$k]})" >&2
            fail=1
        fi
    done
    want=$(recorded "$id")
    if (( update )); then
        echo "$id $size${want:+ (was $want)}"
    elif [[ -z "$want" ]]; then
        echo "FAIL $id: $size bytes, not in $(basename "$table") (bench/size-gate.sh --update)" >&2
        fail=1
    elif (( size * 1000 > want * 1005 )); then
        echo "FAIL $id: $size bytes, the table says $want ($(awk -v a="$size" -v b="$want" 'BEGIN { printf "%+.2f", (a / b - 1) * 100 }') %)" >&2
        fail=1
    elif (( size * 1000 < want * 995 )); then
        echo "$id: $size bytes, smaller than the table's $want: update it (bench/size-gate.sh --update)"
    else
        echo "$id: $size bytes (table $want)"
    fi
done

if (( update )); then
    # Keep the rows of pairs not measured now; replace the others.
    {
        echo "# Option 0's difference file per corpus pair, in bytes (nol-engine build OLD NEW PATCH"
        echo "# --option 0, OLD and NEW the fetched ID.old and ID.new). bench/size-gate.sh checks it."
        echo -e "# id\tbytes"
        for id in $(awk -F'\t' '!/^#/ && NF >= 7 { print $1 }' "$here/corpus/pairs.tsv"); do
            size=$(awk -F'\t' -v id="$id" '$1 == id { print $2; exit }' "$scratch/measured")
            size=${size:-$(recorded "$id")}
            if [[ -n "$size" ]]; then printf '%s\t%s\n' "$id" "$size"; fi
        done
    } >"$scratch/table"
    mv "$scratch/table" "$table"
    echo "wrote $table"
fi
if (( fail )); then
    echo "size gate: FAILED" >&2
    exit 1
fi
echo "size gate: $(echo "$ids" | wc -w) pairs ok"
