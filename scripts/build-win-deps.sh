#!/usr/bin/env bash
# Cross-builds the libraries the Windows DLLs link, static, for x86_64-w64-mingw32, from Debian's
# source packages (with Debian's patches applied) into a cached prefix:
#   minizip (zlib's contrib/minizip), zstd, liblzma (xz-utils), xxhash, libdivsufsort(+64),
#   libsodium, and GoogleTest/GoogleMock from /usr/src/googletest. zlib itself is
#   libz-mingw-w64-dev.
#
#   scripts/build-win-deps.sh [PREFIX]     default: $NOL_WIN_PREFIX, else ~/.cache/nolpatch/win-deps
#
# A part is rebuilt only when its source version or this script changed (stamps in
# PREFIX/.stamps), so a second run takes well under a second. The security updates of bookworm
# are tried first; when their sources cannot be fetched, the plain bookworm version is built and a
# warning says so (PREFIX/VERSIONS lists what was built). Source indexes are read through a
# private apt configuration: the machine's own apt setup is left alone.
# Env: JOBS (default nproc), NOL_WIN_REFRESH_SOURCES=1 to read the source indexes again.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PREFIX=${1:-${NOL_WIN_PREFIX:-$HOME/.cache/nolpatch/win-deps}}
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
TOOLCHAIN=$ROOT/cmake/toolchain-mingw.cmake
WORK=$PREFIX/.work
STAMPS=$PREFIX/.stamps
JOBS=${JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
RECIPE=$(sha256sum "${BASH_SOURCE[0]}" "$TOOLCHAIN" | sha256sum | cut -c1-12)
mkdir -p "$WORK" "$STAMPS" "$PREFIX/include" "$PREFIX/lib/pkgconfig"

# Plain bookworm versions: the fallback when no security update can be fetched.
declare -A PLAIN=(
  [zlib]=1:1.2.13.dfsg-1
  [libzstd]=1.5.4+dfsg2-5
  [xz-utils]=5.4.1-1
  [xxhash]=0.8.1-1
  [libdivsufsort]=2.0.1-5
  [libsodium]=1.0.18-1
)

t0=$EPOCHREALTIME
log() { printf '[win-deps %6.1fs] %s\n' "$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{print b-a}')" "$*" >&2; }
need() { command -v "$1" >/dev/null 2>&1 || { echo "missing tool: $1 ($2)" >&2; exit 1; }; }
need "$CC" "apt-get install g++-mingw-w64-x86-64-posix"
need cmake "apt-get install cmake"
need ninja "apt-get install ninja-build"
need dpkg-source "apt-get install dpkg-dev"
[ -f /usr/$HOST/include/zlib.h ] || { echo "missing libz-mingw-w64-dev" >&2; exit 1; }
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "missing libgtest-dev (/usr/src/googletest)" >&2; exit 1; }

# ---- Source packages through a private apt configuration ---------------------------------
APT_DIR=$WORK/apt
APT=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
     -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o "APT::Sandbox::User=root")
sources_ready=0
read_sources() {
  [ "$sources_ready" = 1 ] && return
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  cat >"$APT_DIR/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
  if [ "${NOL_WIN_REFRESH_SOURCES:-0}" = 1 ] || ! ls "$APT_DIR"/lists/*Sources* >/dev/null 2>&1; then
    log "reading Debian's source indexes"
    apt-get "${APT[@]}" -qq update >"$WORK/apt-update.log" 2>&1 ||
      { cat "$WORK/apt-update.log" >&2; echo "apt-get update of the source indexes failed" >&2; exit 1; }
  fi
  sources_ready=1
}

# Security-update versions of PKG known to the index, newest first.
updates_of() {
  local pkg=$1 plain=${PLAIN[$1]}
  apt-cache "${APT[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -u |
    while read -r v; do
      case $v in "$plain"+deb12u*) echo "$v" ;; esac
    done | sort -r -V
}

# version_of PKG: the version to build (no download): a stamp names it when already built.
# fetch PKG: downloads and unpacks the newest fetchable version; sets SRC and VERSION.
fetch() {
  local pkg=$1 plain=${PLAIN[$1]} v dl
  read_sources
  for v in $(updates_of "$pkg") "$plain"; do
    dl=$WORK/dl/$pkg-${v//:/_}
    mkdir -p "$dl"
    if ! ls "$dl"/*.dsc >/dev/null 2>&1; then
      if ! (cd "$dl" && apt-get "${APT[@]}" -qq source --download-only "$pkg=$v" >"$dl/fetch.log" 2>&1); then
        rm -rf "$dl"
        if [ "$v" != "$plain" ]; then
          echo "WARNING: the sources of $pkg $v (a security update) could not be fetched;" \
               "building $pkg $plain instead, which lacks that update's fixes." >&2
          WARNINGS+=("$pkg: built $plain, not $v")
        fi
        continue
      fi
    fi
    SRC=$WORK/src/$pkg-${v//:/_}
    if [ ! -d "$SRC" ]; then
      mkdir -p "$WORK/src"
      dpkg-source --no-check -x "$dl"/*.dsc "$SRC" >"$dl/unpack.log" 2>&1
    fi
    VERSION=$v
    return 0
  done
  echo "could not fetch any source of $pkg" >&2
  exit 1
}

# A part is up to date when a stamp for this recipe exists; its name records the version.
stamp_of() { ls "$STAMPS/$1@"*"@$RECIPE" 2>/dev/null | head -n1 || true; }
done_part() { rm -f "$STAMPS/$1@"*; touch "$STAMPS/$1@${2//:/_}@$RECIPE"; log "$1 $2: done"; }

CMK=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
     -DCMAKE_INSTALL_PREFIX="$PREFIX" -DNOL_WIN_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF)
WARNINGS=()

# build STEPNAME CMD...: runs a build step with its output in a log, shown on failure.
run() {
  local name=$1; shift
  if ! "$@" >"$WORK/$name.log" 2>&1; then
    tail -n 40 "$WORK/$name.log" >&2
    echo "step $name failed (log: $WORK/$name.log)" >&2
    exit 1
  fi
}

# ---- minizip: ioapi.c zip.c unzip.c of zlib's contrib, laid out as libminizip-dev ------------
if [ -z "$(stamp_of minizip)" ]; then
  fetch zlib
  src=$SRC/contrib/minizip bld=$WORK/build/minizip
  rm -rf "$bld" && mkdir -p "$bld" "$PREFIX/include/minizip"
  for f in ioapi zip unzip; do
    run "minizip-$f" "$CC" -O2 -I/usr/$HOST/include -c "$src/$f.c" -o "$bld/$f.o"
  done
  rm -f "$PREFIX/lib/libminizip.a"
  $HOST-ar rcs "$PREFIX/lib/libminizip.a" "$bld"/ioapi.o "$bld"/zip.o "$bld"/unzip.o
  cp "$src"/ioapi.h "$src"/zip.h "$src"/unzip.h "$src"/crypt.h "$PREFIX/include/minizip/"
  # No -lz: pkg-config's -lz would resolve to zlib's import library (zlib1.dll at run time); the
  # build links zlib's static library itself (FindZLIB with ZLIB_USE_STATIC_LIBS).
  cat >"$PREFIX/lib/pkgconfig/minizip.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: minizip
Description: zlib contrib/minizip (Debian zlib $VERSION), static, mingw-w64
Version: 1.2.13
Libs: -L\${libdir} -lminizip
Cflags: -I\${includedir}
EOF
  done_part minizip "$VERSION"
fi

# ---- zstd: the library only ---------------------------------------------------------------
if [ -z "$(stamp_of zstd)" ]; then
  fetch libzstd
  rm -rf "$WORK/build/zstd"
  run zstd-configure cmake -S "$SRC/build/cmake" -B "$WORK/build/zstd" "${CMK[@]}" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=ON \
    -DZSTD_LEGACY_SUPPORT=OFF
  run zstd-build cmake --build "$WORK/build/zstd" -j "$JOBS"
  run zstd-install cmake --install "$WORK/build/zstd"
  done_part zstd "$VERSION"
fi

# ---- liblzma (xz-utils) -------------------------------------------------------------------
if [ -z "$(stamp_of xz)" ]; then
  fetch xz-utils
  rm -rf "$WORK/build/xz"
  run xz-configure cmake -S "$SRC" -B "$WORK/build/xz" "${CMK[@]}"
  run xz-build cmake --build "$WORK/build/xz" -j "$JOBS" --target liblzma
  run xz-install cmake --install "$WORK/build/xz" --component liblzma_Development
  # Its CMake build installs no liblzma.pc (the autotools build does).
  cat >"$PREFIX/lib/pkgconfig/liblzma.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: liblzma
Description: xz-utils $VERSION liblzma, static, mingw-w64
Version: 5.4.1
Libs: -L\${libdir} -llzma
Cflags: -I\${includedir} -DLZMA_API_STATIC
EOF
  done_part xz "$VERSION"
fi

# ---- xxhash -------------------------------------------------------------------------------
if [ -z "$(stamp_of xxhash)" ]; then
  fetch xxhash
  rm -rf "$WORK/build/xxhash"
  run xxhash-configure cmake -S "$SRC/cmake_unofficial" -B "$WORK/build/xxhash" "${CMK[@]}" \
    -DXXHASH_BUILD_XXHSUM=OFF
  run xxhash-build cmake --build "$WORK/build/xxhash" -j "$JOBS"
  run xxhash-install cmake --install "$WORK/build/xxhash"
  # 0.8.1 writes prefix=/usr into its .pc whatever the install prefix.
  sed -i "s|^prefix=.*|prefix=$PREFIX|" "$PREFIX/lib/pkgconfig/libxxhash.pc"
  done_part xxhash "$VERSION"
fi

# ---- libdivsufsort and libdivsufsort64 ----------------------------------------------------
if [ -z "$(stamp_of divsufsort)" ]; then
  fetch libdivsufsort
  rm -rf "$WORK/build/divsufsort"
  run divsufsort-configure cmake -S "$SRC" -B "$WORK/build/divsufsort" "${CMK[@]}" \
    -DBUILD_DIVSUFSORT64=ON -DBUILD_EXAMPLES=OFF -DUSE_OPENMP=OFF
  run divsufsort-build cmake --build "$WORK/build/divsufsort" -j "$JOBS"
  run divsufsort-install cmake --install "$WORK/build/divsufsort"
  done_part divsufsort "$VERSION"
fi

# ---- libsodium: the channel signatures (Ed25519, BLAKE2b, SHA-256) ----------------------------
# Its own autotools build, generated first as Debian's package does (its source holds no
# configure); static, so its users define SODIUM_STATIC (cmake/NolDependencies.cmake).
if [ -z "$(stamp_of sodium)" ]; then
  need autoreconf "apt-get install autoconf automake libtool"
  fetch libsodium
  bld=$WORK/build/sodium
  rm -rf "$bld" && mkdir -p "$bld"
  [ -x "$SRC/configure" ] || run sodium-autoreconf sh -c "cd '$SRC' && autoreconf -fi"
  run sodium-configure sh -c "cd '$bld' && '$SRC/configure' --host=$HOST --prefix='$PREFIX' \
    --disable-shared --enable-static --disable-pie CC=$CC CFLAGS=-O2"
  run sodium-build make -C "$bld" -j "$JOBS"
  run sodium-install make -C "$bld" install
  done_part sodium "$VERSION"
fi

# ---- GoogleTest and GoogleMock (libgtest-dev's sources) ----------------------------------
if [ -z "$(stamp_of gtest)" ]; then
  version=$(dpkg-query -W -f='${Version}' libgtest-dev)
  rm -rf "$WORK/build/gtest"
  run gtest-configure cmake -S /usr/src/googletest -B "$WORK/build/gtest" "${CMK[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF \
    -DCMAKE_CXX_STANDARD=20
  run gtest-build cmake --build "$WORK/build/gtest" -j "$JOBS"
  run gtest-install cmake --install "$WORK/build/gtest"
  done_part gtest "$version"
fi

(cd "$STAMPS" && ls | sed 's/@[^@]*$//; s/@/ /') >"$PREFIX/VERSIONS"
for w in "${WARNINGS[@]}"; do echo "WARNING: $w" >&2; done
log "prefix ready: $PREFIX ($(tr '\n' ';' <"$PREFIX/VERSIONS"))"
