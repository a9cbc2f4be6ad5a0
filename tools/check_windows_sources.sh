#!/usr/bin/env bash
# Compiles the host's plain Win32 sources and its resource script with the MinGW-w64 cross tools,
# links them into a throwaway executable and reads the resources back, so that the Windows-only
# files keep building where Qt for Windows is not at hand.
#   tools/check_windows_sources.sh [source root]
set -euo pipefail
ROOT=$(readlink -f "${1:-$(dirname "$0")/..}")
WIN32="$ROOT/src/host/win32"
ICONS="$ROOT/assets/icons"
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++}
WINDRES=${MINGW_WINDRES:-x86_64-w64-mingw32-windres}

for tool in "$CXX" "$WINDRES"; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool (Debian package mingw-w64)" >&2
    exit 1
  fi
done

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

FLAGS=(-std=c++20 -Wall -Wextra -Werror -municode -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I"$WIN32")
objects=()
for source in "$WIN32"/win32_*.cpp; do
  object="$OUT/$(basename "${source%.cpp}").o"
  echo "compiling $(basename "$source")"
  "$CXX" "${FLAGS[@]}" -c "$source" -o "$object"
  objects+=("$object")
done

# The app's own Windows-only source: password protection with DPAPI.
echo "compiling secret_store_win.cpp"
"$CXX" "${FLAGS[@]}" -I"$ROOT/src" -c "$ROOT/src/platform/secret_store_win.cpp" -o "$OUT/secret_store_win.o"

echo "compiling mervantole.rc"
"$WINDRES" --input-format=rc --output-format=coff -I"$WIN32" -I"$ICONS" "$WIN32/mervantole.rc" -o "$OUT/resources.o"
"$WINDRES" --input-format=rc --output-format=res -I"$WIN32" -I"$ICONS" "$WIN32/mervantole.rc" -o "$OUT/resources.res"

# Every function the Qt side calls, linked against the libraries the build names.
cat > "$OUT/probe.cpp" <<'PROBE'
#include "win32_process.h"
#include "win32_window.h"
#include <windows.h>
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mervantole::host::win32::attachParentConsole();
    mervantole::host::win32::ComApartment com;
    const auto arguments = mervantole::host::win32::commandLineArguments();
    mervantole::host::win32::RunningMarker marker;
    const auto claim = marker.claim();
    const std::string pipe = mervantole::host::win32::handoverPipeName();
    mervantole::host::win32::allowForegroundFor(0);
    const mervantole::host::win32::Win32Window window(0);
    window.applyTitleBarTheme();
    window.setTaskbarButton(false);
    MSG message{};
    return int(arguments.size()) + int(window.isColorizationChange(&message)) + int(claim) + int(pipe.size());
}
PROBE
echo "linking"
"$CXX" "${FLAGS[@]}" -mwindows "$OUT/probe.cpp" "${objects[@]}" "$OUT/resources.o" -o "$OUT/probe.exe" \
  -lole32 -ldwmapi -ladvapi32 -lshell32 -luser32

# The resources as Windows will read them.
dump=$("$WINDRES" --input-format=res --output-format=rc "$OUT/resources.res")
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$dump"; then
    echo "resource script: missing $1" >&2
    fail=1
  fi
}
expect '101 14 /* RT_GROUP_ICON */'
expect '   0, 1, 7,'
expect '1 24 /* RT_MANIFEST */'
expect 'FILEVERSION 1, 0, 11, 11'
expect 'PRODUCTVERSION 1, 0, 11, 11'
expect 'VALUE "FileDescription", "MERVANTOLE Bridge"'
expect 'VALUE "ProductName", "MERVANTOLE Bridge"'
expect 'VALUE "InternalName", "mervantole"'
expect 'VALUE "OriginalFilename", "mervantole.exe"'
expect 'VALUE "FileVersion", "1.0.11+11"'
expect 'VALUE "ProductVersion", "1.0.11+11"'
for text in 'PerMonitorV2' 'asInvoker' '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
  if ! grep -qF -- "$text" "$WIN32/mervantole.manifest"; then
    echo "manifest: missing $text" >&2
    fail=1
  fi
done
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$WIN32/mervantole.manifest"

# The icon: seven sizes, 32 bits per pixel.
python3 - "$ICONS/mervantole.ico" <<'ICON' || fail=1
import struct, sys
data = open(sys.argv[1], "rb").read()
_, kind, count = struct.unpack("<HHH", data[:6])
sizes = set()
for i in range(count):
    width, height, _, _, _, bits, _, _ = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
    if bits != 32:
        sys.exit("icon: %dx%d is not 32 bits per pixel" % (width or 256, height or 256))
    sizes.add(width or 256)
if kind != 1 or sizes != {16, 24, 32, 48, 64, 128, 256}:
    sys.exit("icon: sizes %s" % sorted(sizes))
ICON

if [ "$fail" -ne 0 ]; then
  grep -v '^  0x\|^  "\\' <<<"$dump" | grep -v '^\s*0x' >&2 || true
  exit 1
fi
echo "Windows sources, resources and icon are in order"
