#!/usr/bin/env bash
# The Windows libraries the program builds against, for x86_64-w64-mingw32: Qt (Core, Gui, Widgets,
# Network, Test, the qwindows platform plugin, the Vista style, the Schannel TLS backend), QCoro
# (static), http-parser, GoogleTest and SQLite (static), installed into one versioned prefix outside
# the checkout:
#   ${XDG_CACHE_HOME:-~/.cache}/mervantole/winsdk-<version>
# The prefix is reused when present. Otherwise, when the shared folder holds the prebuilt copy of
# this very version and its checksum matches SHA256SUMS, that copy is unpacked; else everything is
# built from Debian's source packages (about 66 CPU-minutes for Qt). SQLite, which the prebuilt
# copy lacks, is then added on top from Debian's own source of the version the Linux build uses,
# once (its marker file in the prefix names that version).
#
#   tools/windows/toolchain.sh                 make the prefix if needed; print its path last
#   tools/windows/toolchain.sh --from-source   build from sources even when a prebuilt copy exists
#   tools/windows/toolchain.sh --fetch-only    only download and check the sources (no build)
#
# Shared folder: $MERVANTOLE_WINSDK_DIR, else <checkout>/../shared/winsdk, else /work/shared/winsdk.
# Everything this recipe depends on is written below, in one place: versions, configure line, mends.
set -euo pipefail

# ---- Versions --------------------------------------------------------------------------------
QT_VERSION=6.4.2
QT_DEBIAN_VERSION=6.4.2+dfsg-10         # Debian source package qt6-base
QCORO_VERSION=0.8.0                     # upstream tag v0.8.0 (Debian's archive lacks its tarballs)
QCORO_SHA256=a0c41c5efb63719629d85b37a05e8794aa79971a1fb63142f14cfac99fc39148
ZLIB_DEBIAN_VERSION=1:1.2.13.dfsg-1  # Debian source package zlib, as zlib1g-dev on Linux
HTTP_PARSER_DEBIAN_VERSION=2.9.4-5      # Debian source package http-parser
GOOGLETEST_SOURCE=/usr/src/googletest   # Debian package googletest 1.12
SQLITE_DEBIAN_VERSION=3.40.1-2+deb12u2  # Debian source package sqlite3, as libsqlite3-dev on Linux
WINSDK_VERSION=qt${QT_VERSION}-mingw64  # names the prefix and the prebuilt archive
PREBUILT=mervantole-winsdk-${WINSDK_VERSION}.tar.xz
TRIPLET=x86_64-w64-mingw32

# Host packages the from-source path needs (the prebuilt path needs only xz-utils).
BUILD_PACKAGES=(dpkg-dev cmake ninja-build perl python3 mingw-w64 qt6-base-dev qt6-base-dev-tools googletest
                nlohmann-json3-dev xz-utils)

# ---- Qt's configure line -----------------------------------------------------------------------
# Release, no examples nor tests; Schannel for TLS (no OpenSSL to ship), every third-party library
# from Qt's bundled copies (none of Debian's are built for Windows).
qt_configure_args() {
  local off=(sql dbus opengl printsupport openssl jpeg vulkan icu direct2d concurrent xml tuiotouch)
  local on=(testlib schannel)
  local system=(zlib pcre2 harfbuzz freetype libpng libjpeg doubleconversion sqlite libb2 proxies)
  local args=(-DCMAKE_BUILD_TYPE=Release -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
              -DBUILD_SHARED_LIBS=ON -DQT_GENERATE_SBOM=OFF)
  local f
  for f in "${off[@]}"; do args+=("-DFEATURE_$f=OFF"); done
  for f in "${on[@]}"; do args+=("-DFEATURE_$f=ON"); done
  for f in "${system[@]}"; do args+=("-DFEATURE_system_$f=OFF"); done
  printf '%s\n' "${args[@]}"
}

# ---- The three mends of the qwindows platform plugin -----------------------------------------
mend_qtbase() {
  local src=$1 wine_headers=$2
  # 1. Debian's +dfsg tarball leaves out src/3rdparty/wintab (licence); the plugin includes it for
  #    tablets. Wine's LGPL wintab.h and pktdef.h serve, behind a wrapper for the two Wine macros.
  mkdir -p "$src/src/3rdparty/wintab"
  cp "$wine_headers/wintab.h" "$src/src/3rdparty/wintab/wine_wintab.h"
  cp "$wine_headers/pktdef.h" "$src/src/3rdparty/wintab/pktdef.h"
  cat > "$src/src/3rdparty/wintab/wintab.h" <<'WRAP'
#pragma once
#ifndef DECL_WINELIB_TYPE_AW
#define DECL_WINELIB_TYPE_AW(type)
#endif
#ifndef API
#define API WINAPI
#endif
#include "wine_wintab.h"
WRAP
  # 2. With opengl off, dynamicgl stays on and qwindowswindow.cpp reaches for OpenGL types.
  sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
    "$src/src/plugins/platforms/windows/qwindowswindow.cpp"
  # 3. The DirectWrite font database is only built into QtGui with direct2d.
  sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    "$src/src/plugins/platforms/windows/qwindowsintegration.cpp"
  grep -q 'QT_CONFIG(dynamicgl) && QT_CONFIG(opengl)' "$src/src/plugins/platforms/windows/qwindowswindow.cpp"
  grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$src/src/plugins/platforms/windows/qwindowsintegration.cpp"
}

# ------------------------------------------------------------------------------------------------
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/mervantole
PREFIX=$CACHE/winsdk-$WINSDK_VERSION
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
MODE=auto
case "${1:-}" in
  --from-source) MODE=source ;;
  --fetch-only) MODE=fetch ;;
  "") ;;
  *) echo "usage: $0 [--from-source|--fetch-only]" >&2; exit 2 ;;
esac

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

shared_dir() {
  local d
  for d in "${MERVANTOLE_WINSDK_DIR:-}" "$ROOT/../shared/winsdk" /work/shared/winsdk; do
    [ -n "$d" ] && [ -f "$d/SHA256SUMS" ] && { (cd "$d" && pwd); return 0; }
  done
  return 1
}

# Checks one file of the shared folder against its line in SHA256SUMS.
shared_file_ok() {
  local dir=$1 name=$2 expected
  [ -f "$dir/$name" ] || return 1
  expected=$(awk -v n="$name" '$2 == n || $2 == "*" n {print $1}' "$dir/SHA256SUMS")
  [ -n "$expected" ] && [ "$(sha256sum "$dir/$name" | cut -d' ' -f1)" = "$expected" ]
}

# nlohmann/json is header-only: the prefix carries the headers and a small CMake package for them,
# so that the cross build never looks into the Linux /usr/include.
complete_prefix() {
  local p=$1
  if [ ! -d "$p/include/nlohmann" ]; then
    cp -r /usr/include/nlohmann "$p/include/"
  fi
  mkdir -p "$p/lib/cmake/nlohmann_json"
  cat > "$p/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'NJ'
# Header-only nlohmann/json inside the Windows prefix.
if(NOT TARGET nlohmann_json::nlohmann_json)
  get_filename_component(_nj_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_nj_prefix}/include")
  unset(_nj_prefix)
endif()
set(nlohmann_json_FOUND TRUE)
NJ
}

install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  say "Installing Debian packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

unpack_prebuilt() {
  local dir=$1 tmp
  say "Unpacking the prebuilt Windows libraries from $dir"
  mkdir -p "$CACHE"
  tmp=$(mktemp -d "$CACHE/.unpack.XXXXXX")
  tar -xJf "$dir/$PREBUILT" -C "$tmp"
  complete_prefix "$tmp/mervantole-winsdk-$WINSDK_VERSION"
  echo "prebuilt $(sha256sum "$dir/$PREBUILT" | cut -d' ' -f1)" > "$tmp/mervantole-winsdk-$WINSDK_VERSION/.winsdk-complete"
  rm -rf "$PREFIX"
  mv "$tmp/mervantole-winsdk-$WINSDK_VERSION" "$PREFIX"
  rmdir "$tmp"
}

# A deb-src list made from the machine's own apt sources (one-line and deb822 forms), kept in a
# private folder together with its package lists: the system's apt configuration is not touched.
private_apt() {
  local apt=$1
  mkdir -p "$apt/lists/partial"
  : > "$apt/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >> "$apt/sources.list"
  fi
  local f
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            printf "deb-src %s%s %s %s\n", (signed != "" ? "[signed-by=" signed "] " : ""), u[i], s[j], comps
        }
        types = uris = suites = comps = signed = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0 }
      END { flush() }' "$f" >> "$apt/sources.list"
  done
  [ -s "$apt/sources.list" ] || { echo "no Debian package source configured on this machine" >&2; exit 1; }
}

apt_private() {
  local apt=$1; shift
  apt-get -o APT::Sandbox::User=root -o Dir::Etc::sourcelist="$apt/sources.list" -o Dir::Etc::sourceparts=/dev/null \
          -o Dir::State::Lists="$apt/lists" -o Dir::Cache::archives="$apt/archives" "$@"
}

fetch_sources() {
  local work=$1
  install_packages dpkg-dev
  private_apt "$work/apt"
  mkdir -p "$work/apt/archives/partial" "$work/src"
  say "Fetching Debian source packages (qt6-base $QT_DEBIAN_VERSION, http-parser $HTTP_PARSER_DEBIAN_VERSION)"
  apt_private "$work/apt" update -qq
  (cd "$work/src" && apt_private "$work/apt" source --download-only -qq \
      "qt6-base=$QT_DEBIAN_VERSION" "http-parser=$HTTP_PARSER_DEBIAN_VERSION")
  # Wine's wintab headers, from the libwine-dev package file (unpacked, not installed).
  (cd "$work/src" && apt-get download -qq libwine-dev && dpkg-deb -x libwine-dev_*.deb wine-dev)
  local dir
  dir=$(shared_dir) || { echo "QCoro $QCORO_VERSION: the shared winsdk folder is missing" >&2; exit 1; }
  echo "$QCORO_SHA256  $dir/qcoro-$QCORO_VERSION-source.tar.gz" | sha256sum -c --quiet -
  cp "$dir/qcoro-$QCORO_VERSION-source.tar.gz" "$work/src/"
  (cd "$work/src" && ls -1 *.dsc *.deb qcoro-*.tar.gz) >&2
}

# zlib as one static library, added to the prefix once (the prebuilt copy lacks it) under its own
# marker: the library's C files compiled as Debian's source has them (with Debian's patches).
add_zlib() {
  local marker=$PREFIX/.zlib-$ZLIB_DEBIAN_VERSION
  [ -f "$marker" ] && return 0
  install_packages dpkg-dev gcc-mingw-w64-x86-64-posix
  local work=$CACHE/zlib-build
  rm -rf "$work"
  mkdir -p "$work/src" "$work/obj" "$work/apt/archives/partial"
  private_apt "$work/apt"
  say "zlib $ZLIB_DEBIAN_VERSION (static, from Debian's source)"
  apt_private "$work/apt" update -qq
  (cd "$work/src" && apt_private "$work/apt" source --download-only -qq "zlib=$ZLIB_DEBIAN_VERSION")
  (cd "$work/src" && dpkg-source -x --no-check zlib_*.dsc zlib >/dev/null)
  local c
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees \
           trees uncompr zutil; do
    "$TRIPLET-gcc-posix" -O2 -c "$work/src/zlib/$c.c" -o "$work/obj/$c.o"
  done
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  rm -f "$PREFIX/lib/libz.a"
  "$TRIPLET-ar" rcs "$PREFIX/lib/libz.a" "$work"/obj/*.o
  cp "$work/src/zlib/zlib.h" "$work/src/zlib/zconf.h" "$PREFIX/include/"
  echo "source zlib $ZLIB_DEBIAN_VERSION" > "$marker"
  rm -rf "$work"
}

build_from_source() {
  install_packages "${BUILD_PACKAGES[@]}"
  local work=$CACHE/winsdk-build-$WINSDK_VERSION
  local stage=$PREFIX.partial
  rm -rf "$work" "$stage"
  mkdir -p "$work"
  fetch_sources "$work"
  [ "$MODE" = fetch ] && { say "Sources fetched into $work/src"; return 0; }

  local toolchain=$ROOT/cmake/mingw-w64.cmake
  local cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMERVANTOLE_WINSDK="$stage"
               -DCMAKE_INSTALL_PREFIX="$stage")

  say "Qt $QT_VERSION: unpacking and mending"
  (cd "$work/src" && dpkg-source -x --no-check qt6-base_*.dsc qtbase >/dev/null)
  local wine_headers
  wine_headers=$(dirname "$(find "$work/src/wine-dev" -name wintab.h | head -n1)")
  mend_qtbase "$work/src/qtbase" "$wine_headers"
  say "Qt $QT_VERSION: configuring and building (about 66 CPU-minutes)"
  mapfile -t qt_args < <(qt_configure_args)
  cmake -S "$work/src/qtbase" -B "$work/qtbase-build" "${cross[@]}" "${qt_args[@]}" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  cmake --build "$work/qtbase-build" -j "$JOBS"
  cmake --install "$work/qtbase-build"

  say "QCoro $QCORO_VERSION (static)"
  mkdir -p "$work/src/qcoro"
  tar -xzf "$work/src/qcoro-$QCORO_VERSION-source.tar.gz" -C "$work/src/qcoro" --strip-components=1
  cmake -S "$work/src/qcoro" -B "$work/qcoro-build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF -DQCORO_BUILD_EXAMPLES=OFF \
    -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF \
    -DQCORO_WITH_QTWEBENGINE=OFF -DQCORO_WITH_QTTEST=OFF \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  cmake --build "$work/qcoro-build" -j "$JOBS"
  cmake --install "$work/qcoro-build"

  say "http-parser $HTTP_PARSER_DEBIAN_VERSION (static)"
  (cd "$work/src" && dpkg-source -x --no-check http-parser_*.dsc http-parser >/dev/null)
  mkdir -p "$work/http-parser-build" "$stage/lib" "$stage/include"
  "$TRIPLET-gcc-posix" -O2 -DHTTP_PARSER_STRICT=0 -c "$work/src/http-parser/http_parser.c" \
    -o "$work/http-parser-build/http_parser.o"
  "$TRIPLET-ar" rcs "$stage/lib/libhttp_parser.a" "$work/http-parser-build/http_parser.o"
  cp "$work/src/http-parser/http_parser.h" "$stage/include/"

  say "GoogleTest (static)"
  cmake -S "$GOOGLETEST_SOURCE" -B "$work/googletest-build" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$work/googletest-build" -j "$JOBS"
  cmake --install "$work/googletest-build"

  complete_prefix "$stage"
  echo "source qt6-base $QT_DEBIAN_VERSION" > "$stage/.winsdk-complete"
  rm -rf "$PREFIX"
  mv "$stage" "$PREFIX"
  rm -rf "$work"
}

# SQLite as one static library: Debian's source is the full tree, whose `make sqlite3.c` writes
# the single-file amalgamation (with Debian's patches applied); it needs tcl.
add_sqlite() {
  local marker=$PREFIX/.sqlite-$SQLITE_DEBIAN_VERSION
  [ -f "$marker" ] && return 0
  install_packages dpkg-dev tcl gcc-mingw-w64-x86-64-posix
  local work=$CACHE/sqlite-build-$SQLITE_DEBIAN_VERSION
  rm -rf "$work"
  mkdir -p "$work/src" "$work/apt/archives/partial"
  private_apt "$work/apt"
  say "SQLite $SQLITE_DEBIAN_VERSION (static, from Debian's source)"
  apt_private "$work/apt" update -qq
  (cd "$work/src" && apt_private "$work/apt" source --download-only -qq "sqlite3=$SQLITE_DEBIAN_VERSION")
  (cd "$work/src" && dpkg-source -x --no-check sqlite3_*.dsc sqlite3 >/dev/null)
  (cd "$work/src/sqlite3" && ./configure >/dev/null && make sqlite3.c >/dev/null)
  "$TRIPLET-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$work/src/sqlite3/sqlite3.c" -o "$work/sqlite3.o"
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  rm -f "$PREFIX/lib/libsqlite3.a"
  "$TRIPLET-ar" rcs "$PREFIX/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$work/src/sqlite3/sqlite3.h" "$work/src/sqlite3/sqlite3ext.h" "$PREFIX/include/"
  echo "source sqlite3 $SQLITE_DEBIAN_VERSION" > "$marker"
  rm -rf "$work"
}

if [ "$MODE" = auto ] && [ -f "$PREFIX/.winsdk-complete" ]; then
  add_sqlite
  add_zlib
  echo "$PREFIX"
  exit 0
fi
if [ "$MODE" = auto ] && dir=$(shared_dir) && shared_file_ok "$dir" "$PREBUILT"; then
  install_packages xz-utils
  unpack_prebuilt "$dir"
else
  if [ "$MODE" = auto ]; then
    say "No prebuilt copy of $PREBUILT with a matching checksum: building from Debian's sources"
  fi
  build_from_source
  [ "$MODE" = fetch ] && exit 0
fi
add_sqlite
add_zlib
echo "$PREFIX"
