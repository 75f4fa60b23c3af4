#!/usr/bin/env bash
# Makes the multi-file benchmark sets of bench/engine.sh from public npm packages.
#
#   bench/make-rule-set.sh OUT [NOLPATCH]
#   bench/make-rule-set.sh --releases OUT [NOLPATCH]
#
# OUT/rules/       a real ad-block rule set, two releases (@adguard/dnr-rulesets 3.2.20260225160106
#                  -> 3.3.20260320140136: every file of dist/filters, 51 -> 53 files, 104 -> 109 MiB)
#   old-plain/ new-plain/   the plain files, renamed short (the old names joined by ';' must
#                           fit in 259 characters): ruleset_N.json -> N in base 36
#   old/ new/               the same files encrypted with `nolpatch pack` (when NOLPATCH is given)
#   old.joined new.joined   the plain files joined as the pipeline joins them (for the engine alone)
# OUT/twice/       each release with one more file, zz, that holds all its other files once
#                  more (an exact repeat of over 100 MB in the joined file): the same layout
# OUT/unique2x.old, OUT/unique2x.new   for the engine alone: each joined file of rules/ followed
#                  by a copy with every byte value shifted by one, input of the twice set's size
#                  and kind with no repeat in it
# With --releases, only OUT/releases/: the newest release's dist/filters joined (new.joined) and
# the four releases before it (old1.joined, the nearest, .. old4.joined), for the build of K
# releases at once (bench/engine.sh releases); with NOLPATCH also each of them as a set, renamed
# short and encrypted (new/, old1/ .. old4/, and their -plain/ folders), for bench/channel.sh.
set -euo pipefail

releases=0
if [[ "${1:-}" == --releases ]]; then
    releases=1
    shift
fi

out="${1:?usage: make-rule-set.sh OUT [NOLPATCH]}"
nolpatch="${2:-}"
pkg=@adguard/dnr-rulesets
old_ver=3.2.20260225160106
new_ver=3.3.20260320140136
mkdir -p "$out/dl"
out="$(cd "$out" && pwd)"

fetch() {
    local ver=$1 dir="$out/x/$1"
    if [[ ! -d "$dir/package" ]]; then
        local tgz
        tgz=$(cd "$out/dl" && npm pack --silent "$pkg@$ver" | tail -n 1)
        mkdir -p "$dir"
        tar -xzf "$out/dl/$tgz" -C "$dir"
    fi
    echo "$dir/package/dist/filters"
}

# short NAME: ruleset_109.json -> 31; other files keep a short fixed name.
short() {
    case "$1" in
        ruleset_*.json)
            local n=${1#ruleset_}
            n=${n%.json}
            python3 -c "import sys; n=int(sys.argv[1]); d='0123456789abcdefghijklmnopqrstuvwxyz'; print((d[n//36] if n>=36 else '') + d[n%36])" "$n"
            ;;
        filters_i18n.json) echo in ;;
        local_script_rules.js) echo ls ;;
        local_script_rules.json) echo lj ;;
        *) echo "unexpected file $1" >&2; exit 2 ;;
    esac
}

# plain SRC DST: copies every file of the release under its short name.
plain() {
    local src=$1 dst=$2 f
    rm -rf "$dst"
    mkdir -p "$dst"
    while IFS= read -r f; do
        cp "$f" "$dst/$(short "$(basename "$f")")"
    done < <(find "$src" -type f | sort)
}

# join DIR FILE: the joined pattern file (record count, then index, name length, name, data
# length, data per file, in case-insensitive name order).
join() {
    python3 - "$1" "$2" <<'PY'
import os, struct, sys
folder, target = sys.argv[1], sys.argv[2]
names = sorted((os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder)
                for f in fs), key=str.lower)
with open(target, "wb") as out:
    out.write(struct.pack("<i", len(names)))
    for i, n in enumerate(names):
        data = open(os.path.join(folder, n), "rb").read()
        b = n.encode("cp1252")
        out.write(struct.pack("<ii", i, len(b)) + b + struct.pack("<i", len(data)) + data)
PY
}

encrypt() {
    local src=$1 dst=$2 f
    [[ -n "$nolpatch" ]] || return 0
    rm -rf "$dst"
    mkdir -p "$dst"
    for f in "$src"/*; do "$nolpatch" -q pack "$f" "$dst/$(basename "$f")"; done
}

make_set() {
    local dir=$1
    join "$dir/old-plain" "$dir/old.joined"
    join "$dir/new-plain" "$dir/new.joined"
    encrypt "$dir/old-plain" "$dir/old"
    encrypt "$dir/new-plain" "$dir/new"
    echo "$dir: $(ls "$dir/old-plain" | wc -l) -> $(ls "$dir/new-plain" | wc -l) files," \
        "$(stat -c %s "$dir/old.joined") -> $(stat -c %s "$dir/new.joined") joined bytes" >&2
}

if (( releases )); then
    # The four releases before new_ver, nearest first (the registry holds no others between).
    earlier=(3.2.20260225160106 3.2.20251011010040 2.0.20250603000111 2.0.20250307180115)
    mkdir -p "$out/releases"
    src=$(fetch "$new_ver")
    join "$src" "$out/releases/new.joined"
    if [[ -n "$nolpatch" ]]; then
        plain "$src" "$out/releases/new-plain"
        encrypt "$out/releases/new-plain" "$out/releases/new"
    fi
    for i in 1 2 3 4; do
        src=$(fetch "${earlier[$((i - 1))]}")
        join "$src" "$out/releases/old$i.joined"
        if [[ -n "$nolpatch" ]]; then
            plain "$src" "$out/releases/old$i-plain"
            encrypt "$out/releases/old$i-plain" "$out/releases/old$i"
        fi
        echo "release ${earlier[$((i - 1))]}: $(stat -c %s "$out/releases/old$i.joined") joined bytes" >&2
    done
    exit 0
fi

old_src=$(fetch "$old_ver")
new_src=$(fetch "$new_ver")
plain "$old_src" "$out/rules/old-plain"
plain "$new_src" "$out/rules/new-plain"
make_set "$out/rules"

mkdir -p "$out/twice"
for side in old new; do
    rm -rf "$out/twice/$side-plain"
    cp -r "$out/rules/$side-plain" "$out/twice/$side-plain"
    cat "$out/rules/$side-plain"/* >"$out/twice/$side-plain/zz"
done
make_set "$out/twice"
for side in old new; do
    python3 - "$out/rules/$side.joined" "$out/unique2x.$side" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
shift = bytes((b + 1) & 255 for b in range(256))
open(sys.argv[2], "wb").write(data + data.translate(shift))
PY
done
