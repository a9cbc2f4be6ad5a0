#!/usr/bin/env bash
# An older release of the same sources, for the upgrade test under Wine: the installer of the
# version just below the current one (1.0.10 under 1.0.11), holding the current folder with a
# mervantole.exe whose version block says that older version. Run by ./dev windows-test after
# ./dev windows:
#   build/windows/older/mervantole-<older>-win64/   the folder
#   build/windows/older/mervantole-<older>-setup.exe  its installer
#
# Only the exe's resource differs, so nothing is compiled again: the resource script goes
# through windres once more with the older version, and the exe is linked again from the cross
# build tree's own objects (the commands are the tree's, read from ninja), in a few seconds.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
OUT=$ROOT/build/windows
TREE=$OUT/cmake
DEST=$OUT/older
TRIPLET=x86_64-w64-mingw32
VERSION=$(sed -n 's/^project(mervantole VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
IFS=. read -r major minor patch <<< "$VERSION"
if ((patch > 0)); then older=$major.$minor.$((patch - 1)); else older=$major.$((minor - 1)).99; fi
# The exe's version block follows the release's x.y.z+z form.
numbers=${older//./,},${older##*.}
text=$older+${older##*.}
PORTABLE=$ROOT/build/windows/mervantole-$VERSION-win64
[ -f "$TREE/build.ninja" ] && [ -d "$PORTABLE" ] || { echo "older_setup.sh: run ./dev windows first" >&2; exit 1; }

started=$(date +%s.%N)
rm -rf "$DEST"
mkdir -p "$DEST/link"
commands=$(cd "$TREE" && ninja -t commands bin/mervantole.exe)
resource=$(grep -- '-windres ' <<< "$commands" | grep 'mervantole\.rc' | tail -n1)
link=$(grep -- ' -o bin/mervantole.exe ' <<< "$commands" | tail -n1)
resource_object=${resource##* }
[ -n "$resource" ] && [ -n "$link" ] && [[ "$link" == *" $resource_object "* ]] \
  || { echo "older_setup.sh: the tree's commands for mervantole.exe are not the expected ones" >&2; exit 1; }

# windres hands -D to the preprocessor through a shell: the quotes of the text travel escaped.
defines="-DMERVANTOLE_VERSION_NUMBERS=$numbers '-DMERVANTOLE_VERSION_TEXT=\\\"$text\\\"'"
older_resource=${resource% *}
older_resource=${older_resource/ -O coff / -O coff $defines }
older_link=${link// $resource_object / $DEST/link/mervantole.rc.res }
older_link=${older_link/ -o bin\/mervantole.exe / -o $DEST/link/mervantole.exe }
older_link=${older_link/--out-implib,src\/host\/libmervantole.dll.a/--out-implib,$DEST/link/libmervantole.dll.a}
(cd "$TREE" && sh -c "$older_resource $DEST/link/mervantole.rc.res" && sh -c "$older_link")

NAME=mervantole-$older-win64
cp -r "$PORTABLE" "$DEST/$NAME"
cp "$DEST/link/mervantole.exe" "$DEST/$NAME/mervantole.exe"
"$TRIPLET-strip" --strip-all "$DEST/$NAME/mervantole.exe"
makensis -V2 -DVERSION="$older" -DSOURCE="$DEST/$NAME" -DOUTFILE="$DEST/mervantole-$older-setup.exe" \
  -DICON="$ROOT/assets/icons/mervantole.ico" "$ROOT/packaging/windows/installer.nsi"
rm -rf "$DEST/link"
awk -v a="$started" -v b="$(date +%s.%N)" -v v="$older" -v d="${DEST#$ROOT/}" \
  'BEGIN { printf "  %s/mervantole-%s-setup.exe, made in %.1f s\n", d, v, b - a }'
