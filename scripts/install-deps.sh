#!/usr/bin/env bash
# Installs every package the build, the tests, the fuzzers and the demo need (Debian 12).
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  zlib1g-dev libminizip-dev libzstd-dev liblzma-dev libxxhash-dev libdivsufsort-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev nlohmann-json3-dev minisign
  libcurl4-openssl-dev openssl
  python3 unzip zstd bsdiff xdelta3 time util-linux curl ca-certificates
)
# Installs whichever of the named packages are missing, in one apt-get call.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"

# The Windows cross build and Wine (scripts/test-windows.sh): the x86_64 posix compiler only and
# Wine without its recommends, half the size of the mingw-w64 and wine64 metapackages; autotools
# for libsodium's cross build (scripts/build-win-deps.sh).
install_missing g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev \
  autoconf automake libtool
