#!/usr/bin/env bash
# Cross-builds the Windows program and every Windows test executable, lays out the portable
# folder, checks its imports, and makes the zip and the installer (run by ./dev windows):
#   build/windows/cmake/                              the cross build tree (tests included)
#   build/windows/mervantole-<version>-win64/         the portable folder (stripped)
#   build/windows/symbols/                            debug information of the shipped binaries
#   build/windows/mervantole-<version>-win64.zip
#   build/windows/mervantole-<version>-setup.exe      per-user installer (NSIS)
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
OUT=$ROOT/build/windows
TREE=$OUT/cmake
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TRIPLET=x86_64-w64-mingw32
VERSION=$(sed -n 's/^project(mervantole VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
NAME=mervantole-$VERSION-win64
PORTABLE=$OUT/$NAME

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f s", b - a }'; }

t0=$(seconds)
SDK=$("$ROOT/tools/windows/toolchain.sh" | tail -n1)
say "Windows libraries: $SDK ($(elapsed "$t0"))"

t1=$(seconds)
if [ ! -f "$TREE/build.ninja" ] || ! grep -q "MERVANTOLE_WINSDK:PATH=$SDK\$" "$TREE/CMakeCache.txt" 2>/dev/null; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$TREE" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DMERVANTOLE_WINSDK:PATH="$SDK" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERVANTOLE_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}"
fi
say "Cross-building with $JOBS jobs"
# TARGETS narrows the build for a quick iteration (the default builds every test too).
cmake --build "$TREE" -j "$JOBS" ${TARGETS:+--target $TARGETS}
say "Cross build done ($(elapsed "$t1"))"

# ---- Portable folder ---------------------------------------------------------------------------
say "Laying out $NAME/"
rm -rf "$PORTABLE" "$OUT/symbols"
mkdir -p "$PORTABLE/data" "$PORTABLE/platforms" "$PORTABLE/styles" "$PORTABLE/tls" "$OUT/symbols/data"
cp "$TREE/bin/mervantole.exe" "$PORTABLE/"
cp "$TREE/bin/data/app.dll" "$PORTABLE/data/"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do cp "$SDK/bin/$dll.dll" "$PORTABLE/"; done
cp "$SDK/plugins/platforms/qwindows.dll" "$PORTABLE/platforms/"
cp "$SDK/plugins/styles/qwindowsvistastyle.dll" "$PORTABLE/styles/"
cp "$SDK/plugins/tls/qschannelbackend.dll" "$PORTABLE/tls/"
# The mingw-w64 runtime of the -posix compilers.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$("$TRIPLET-g++-posix" -print-file-name="$dll")" "$PORTABLE/"
done
[ -f "$PORTABLE/libwinpthread-1.dll" ] || cp "/usr/$TRIPLET/lib/libwinpthread-1.dll" "$PORTABLE/"

# Our binaries keep their debug information (line tables: functions, files and lines of a crash)
# beside the build, linked by name; everything shipped is stripped.
for f in mervantole.exe data/app.dll; do
  "$TRIPLET-objcopy" --only-keep-debug "$PORTABLE/$f" "$OUT/symbols/$f.debug"
  "$TRIPLET-strip" --strip-all "$PORTABLE/$f"
  (cd "$OUT/symbols/$(dirname "$f")" && "$TRIPLET-objcopy" --add-gnu-debuglink="$(basename "$f").debug" "$PORTABLE/$f")
done
find "$PORTABLE" -name '*.dll' ! -path "$PORTABLE/data/app.dll" -exec "$TRIPLET-strip" --strip-unneeded {} +

# ---- Import check -----------------------------------------------------------------------------
say "Checking the imports of every shipped binary"
"$ROOT/tools/windows/check_imports.sh" "$PORTABLE"

# ---- Zip and installer -------------------------------------------------------------------------
say "Packing $NAME.zip"
rm -f "$OUT/$NAME.zip"
(cd "$OUT" && zip -qr -9 "$NAME.zip" "$NAME")
say "Making the installer"
makensis -V2 -DVERSION="$VERSION" -DSOURCE="$PORTABLE" -DOUTFILE="$OUT/mervantole-$VERSION-setup.exe" \
  -DICON="$ROOT/assets/icons/mervantole.ico" "$ROOT/packaging/windows/installer.nsi"

say "Done in $(elapsed "$t0")"
du -b "$OUT/$NAME.zip" "$OUT/mervantole-$VERSION-setup.exe" | awk '{ printf "  %-60s %6.1f MB\n", $2, $1 / 1048576 }'
du -sb "$PORTABLE" | awk '{ printf "  %-60s %6.1f MB\n", $2 "/", $1 / 1048576 }'
