#!/usr/bin/env bash
# Adds the engine's own benchmark pairs, from public npm packages not in the shared corpus, to a
# corpus folder (next to the pairs of fetch-corpus.sh):
#
#   bench/fetch-pairs.sh DIR
#
#   exe-patch.old/.new   a native x86-64 executable, two patch releases
#                        (@esbuild/linux-x64 0.25.11 -> 0.25.12, bin/esbuild, 10 MB)
#   json-far.old/.new    one big JSON file five and a half months apart
#                        (@iconify-json/mdi 1.1.64 -> 1.1.67, icons.json, 3 MB)
set -euo pipefail

out="${1:?usage: fetch-pairs.sh DIR}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# take ID SIDE PACKAGE VERSION PATH
take() {
    local id=$1 side=$2 pkg=$3 ver=$4 path=$5 tgz
    [[ -f "$out/$id.$side" ]] && return 0
    tgz=$(cd "$scratch" && npm pack --silent "$pkg@$ver" | tail -n 1)
    mkdir -p "$scratch/$id.$side"
    tar -xzf "$scratch/$tgz" -C "$scratch/$id.$side"
    cp "$scratch/$id.$side/package/$path" "$out/$id.$side"
    chmod 0644 "$out/$id.$side"
}

take exe-patch old @esbuild/linux-x64 0.25.11 bin/esbuild
take exe-patch new @esbuild/linux-x64 0.25.12 bin/esbuild
take json-far old @iconify-json/mdi 1.1.64 icons.json
take json-far new @iconify-json/mdi 1.1.67 icons.json
for id in exe-patch json-far; do
    echo "pair $id: $(stat -c %s "$out/$id.old") -> $(stat -c %s "$out/$id.new") bytes" >&2
done
