#!/usr/bin/env bash
# Fetches the engine's corpus (bench/corpus/pairs.tsv) from the npm registry into a cache
# outside the tree and checks every download and every pair file against
# bench/corpus/manifest.tsv, so that a fetch that changes is caught.
#
#   bench/fetch-corpus.sh [--quick] [--record] [DIR]
#
#   DIR       where the pairs go (default $NOL_CORPUS, else ~/.cache/nolpatch/corpus):
#             DIR/ID.old, DIR/ID.new, and the registry tarballs in DIR/dl/
#   --quick   only the pairs of the CI size gate (gate "quick" in pairs.tsv)
#   --record  add the hashes of artifacts the manifest does not know yet (a new pair); without
#             it an unknown artifact is an error, like a changed one
#
# Needs curl, GNU tar, sha256sum. Registry tarballs never change once published, so a hash
# mismatch means a broken download or a registry that serves other bytes: the script stops.
set -euo pipefail
shopt -s inherit_errexit  # a failed download inside $(tarball ...) stops the script

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
pairs="$here/corpus/pairs.tsv"
manifest="$here/corpus/manifest.tsv"
registry="${NPM_REGISTRY:-https://registry.npmjs.org}"
quick=0
record=0
dir=""
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        --record) record=1 ;;
        -*) echo "unknown option $arg" >&2; exit 2 ;;
        *) dir="$arg" ;;
    esac
done
dir="${dir:-${NOL_CORPUS:-${HOME:-/tmp}/.cache/nolpatch/corpus}}"
mkdir -p "$dir/dl"
dir="$(cd "$dir" && pwd)"
touch "$manifest"

# known NAME -> the manifest's hash of that artifact (empty when none)
known() {
    awk -F'\t' -v n="$1" '$1 == n { print $2; exit }' "$manifest"
}

# check NAME FILE URL: the file's hash must be the manifest's; unknown ones are recorded with
# --record, else refused.
check() {
    local name=$1 file=$2 url=$3 want got
    got=$(sha256sum "$file" | cut -d' ' -f1)
    want=$(known "$name")
    if [[ -z "$want" ]]; then
        if (( record )); then
            printf '%s\t%s\t%s\n' "$name" "$got" "$url" >>"$manifest"
            echo "recorded $name $got" >&2
            return 0
        fi
        echo "$name: not in $(basename "$manifest") (run with --record to add a new pair)" >&2
        return 1
    fi
    if [[ "$got" != "$want" ]]; then
        echo "$name: SHA-256 $got, manifest says $want ($url)" >&2
        return 1
    fi
}

# tarball PACKAGE VERSION -> path of the checked tarball in DIR/dl
tarball() {
    local pkg=$1 ver=$2 base name url file
    base="${pkg##*/}"
    url="$registry/$pkg/-/$base-$ver.tgz"
    name="$(echo "$pkg" | tr '/@' '__')-$ver.tgz"
    file="$dir/dl/$name"
    if [[ ! -f "$file" ]] || ! check "$name" "$file" "$url" 2>/dev/null; then
        rm -f "$file.part"
        if ! curl -fsSL --retry 4 --retry-delay 2 --connect-timeout 20 -o "$file.part" "$url"; then
            echo "cannot fetch $url" >&2
            rm -f "$file.part"
            return 1
        fi
        mv "$file.part" "$file"
        check "$name" "$file" "$url" || return 1
    fi
    echo "$file"
}

# deterministic tar of ROOT/SUB: sorted names, fixed times, owners and modes
det_tar() {
    tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
        --mode='u=rwX,go=rX' -cf "$3" -C "$1" "$2"
}

# make ID SIDE PACKAGE VERSION MEMBER: DIR/ID.SIDE from the package's tarball
make_side() {
    local id=$1 side=$2 pkg=$3 ver=$4 member=$5 tgz x target matches root
    target="$dir/$id.$side"
    tgz=$(tarball "$pkg" "$ver")
    if [[ -f "$target" ]] && check "$id.$side" "$target" "$pkg@$ver $member" 2>/dev/null; then
        return 0
    fi
    x="$(mktemp -d "$dir/x.XXXXXX")"
    tar -xzf "$tgz" -C "$x"
    # The package's folder: "package" in most tarballs, another single name in some.
    root=("$x"/*)
    if (( ${#root[@]} != 1 )) || [[ ! -d "${root[0]}" ]]; then
        echo "$pkg@$ver: not one folder at the top of its tarball" >&2
        rm -rf "$x"
        return 1
    fi
    case "$member" in
        tgz) cp "$tgz" "$target.part" ;;
        tar:*) det_tar "${root[0]}" "${member#tar:}" "$target.part" ;;
        file:*)
            # shellcheck disable=SC2206 # the member's * is meant to match
            matches=("${root[0]}"/${member#file:})
            if (( ${#matches[@]} != 1 )) || [[ ! -f "${matches[0]}" ]]; then
                echo "$id.$side: $member matches ${#matches[@]} files in $pkg@$ver" >&2
                rm -rf "$x"
                return 1
            fi
            cp "${matches[0]}" "$target.part"
            ;;
        *) echo "$id: unknown member $member" >&2; rm -rf "$x"; return 1 ;;
    esac
    rm -rf "$x"
    chmod 0644 "$target.part"
    mv "$target.part" "$target"
    check "$id.$side" "$target" "$pkg@$ver $member"
}

count=0
while IFS=$'\t' read -r id kind gate pkg old new member; do
    [[ -z "$id" || "$id" == \#* ]] && continue
    (( quick )) && [[ "$gate" != quick ]] && continue
    make_side "$id" old "$pkg" "$old" "$member"
    make_side "$id" new "$pkg" "$new" "$member"
    count=$((count + 1))
    echo "$id ($kind): $(stat -c %s "$dir/$id.old") -> $(stat -c %s "$dir/$id.new") bytes" >&2
done <"$pairs"
echo "$count pairs in $dir, every file as the manifest says" >&2
