#!/usr/bin/env bash
# Cross-builds the Windows program and every Windows test executable, lays out the portable
# folder, checks its imports, and makes the zip and the installer (run by ./dev windows):
#   build/windows/cmake/                              the cross build tree (tests included)
#   build/windows/mervantole-<version>-win64/         the portable folder (stripped)
#   build/windows/symbols/                            debug information of the shipped binaries
#   build/windows/mervantole-<version>-win64.zip
#   build/windows/mervantole-<version>-setup.exe      per-user installer (NSIS)
# and prints the files of the zip and of the installer with their sizes, after checking that
# nothing but the program is shipped (no test program, no symbol file, no build path).
#
#   build.sh [--sign FILE.pfx [--timestamp URL]] [--out DIR]
#     --sign       signs mervantole.exe, app.dll, the installer and its uninstaller (Authenticode,
#                  Debian's osslsigncode); the certificate's password comes from the environment
#                  variable MERVANTOLE_SIGN_PASSWORD, never from the command line
#     --timestamp  an RFC 3161 time-stamping server for the signatures
#     --out        where the folder, the zip and the installer go (default build/windows; the
#                  cross build tree stays build/windows/cmake)
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
OUT=$ROOT/build/windows
TREE=$ROOT/build/windows/cmake
SIGN=
TIMESTAMP=
die() { printf '\033[1;31m%s\033[0m\n' "$*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --sign) [ $# -ge 2 ] || die "--sign attend le chemin d'un certificat .pfx."; SIGN=$2; shift 2 ;;
    --timestamp) [ $# -ge 2 ] || die "--timestamp attend l'adresse d'un serveur d'horodatage."; TIMESTAMP=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || die "--out attend un dossier."; OUT=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) die "Option inconnue : $1 (usage : build.sh [--sign FICHIER.pfx [--timestamp URL]] [--out DOSSIER])" ;;
  esac
done
[ -z "$TIMESTAMP" ] || [ -n "$SIGN" ] || die "--timestamp ne sert qu'avec --sign."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TRIPLET=x86_64-w64-mingw32
VERSION=$(sed -n 's/^project(mervantole VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
NAME=mervantole-$VERSION-win64
PORTABLE=$OUT/$NAME

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f s", b - a }'; }

# The certificate is checked before anything is built: a wrong password or a missing file stops
# here, with nothing half-made.
if [ -n "$SIGN" ]; then
  command -v osslsigncode >/dev/null || die "osslsigncode est introuvable : installez le paquet Debian osslsigncode (./dev setup le fait)."
  [ -f "$SIGN" ] || die "Certificat de signature introuvable : $SIGN"
  [ -n "${MERVANTOLE_SIGN_PASSWORD+set}" ] || die "Le mot de passe du certificat $SIGN se donne dans la variable d'environnement MERVANTOLE_SIGN_PASSWORD (jamais sur la ligne de commande) : elle n'est pas définie."
  openssl pkcs12 -in "$SIGN" -passin env:MERVANTOLE_SIGN_PASSWORD -noout 2>/dev/null \
    || die "Le certificat $SIGN ne s'ouvre pas : mot de passe (MERVANTOLE_SIGN_PASSWORD) incorrect, ou fichier qui n'est pas un certificat PKCS#12 (.pfx). Rien n'a été construit."
  openssl pkcs12 -in "$SIGN" -passin env:MERVANTOLE_SIGN_PASSWORD -nocerts -nodes 2>/dev/null | grep -q 'PRIVATE KEY' \
    || die "Le certificat $SIGN ne contient pas de clé privée : il ne peut pas signer. Rien n'a été construit."
  MERVANTOLE_SIGN_PFX=$(cd "$(dirname "$SIGN")" && pwd)/$(basename "$SIGN")
  export MERVANTOLE_SIGN_PFX MERVANTOLE_SIGN_PASSWORD
  export MERVANTOLE_SIGN_TIMESTAMP=$TIMESTAMP
fi
# The version block of the exe and the installer's version come from two files: they must agree.
RC_VERSION=$(sed -n 's/^#define MERVANTOLE_VERSION_NUMBERS \([0-9]*\),\([0-9]*\),\([0-9]*\),.*/\1.\2.\3/p' "$ROOT/src/host/win32/mervantole.rc")
[ "$RC_VERSION" = "$VERSION" ] || die "Version $VERSION dans CMakeLists.txt mais $RC_VERSION dans src/host/win32/mervantole.rc."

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
ZIP=$OUT/$NAME.zip
SETUP=$OUT/mervantole-$VERSION-setup.exe
# From here on a failure (a refused signature, a failed check) removes what this run made, so
# that no unsigned or half-made package is left looking finished.
finished=0
discard() {
  if [ "$finished" != 1 ]; then
    rm -rf "$PORTABLE" "$ZIP" "$SETUP"
    printf '\033[1;31m%s\033[0m\n' "Échec : rien n'a été livré ($NAME/, $NAME.zip et l'installateur supprimés de ${OUT#$ROOT/})." >&2
  fi
}
trap discard EXIT
say "Laying out $NAME/"
rm -rf "$PORTABLE" "$OUT/symbols" "$ZIP" "$SETUP"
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

# ---- What is shipped ---------------------------------------------------------------------------
say "Checking what is shipped"
"$ROOT/tools/windows/check_imports.sh" "$PORTABLE"
# No test program, symbol or build file, and no path of this checkout, of the build tree or of the
# Windows libraries' prefix inside any binary (a __FILE__ or a debug path would carry one).
problems=()
while IFS= read -r f; do
  case "${f,,}" in
    *.debug|*.pdb|*.map|*.a|*.lib|*.o|*.obj|*.dll.a|*.cmake|*.txt|*.log) problems+=("fichier de build ou de symboles : $f") ;;
    test_*|*/test_*|*child_tool*|*relay*|*sqlcmd*|*gtest*|*gmock*|qt6test.dll) problems+=("programme ou bibliothèque de test : $f") ;;
  esac
  case "${f,,}" in
    *.exe|*.dll)
      if strings -a "$PORTABLE/$f" | grep -q -F -e "$ROOT" -e "$SDK" \
         || strings -a -e l "$PORTABLE/$f" | grep -q -F -e "$ROOT" -e "$SDK"; then
        problems+=("chemin de build dans $f")
      fi ;;
  esac
done < <(cd "$PORTABLE" && find . -type f | sed 's|^\./||' | sort)
if ((${#problems[@]})); then
  printf '  %s\n' "${problems[@]}" >&2
  die "Le dossier livré contient ce qui ne doit pas l'être (ci-dessus)."
fi

# ---- Signatures --------------------------------------------------------------------------------
# Signed after stripping and the debug link: any later change to the file would break them.
if [ -n "$SIGN" ]; then
  say "Signing mervantole.exe and data/app.dll with $(basename "$SIGN")"
  for f in mervantole.exe data/app.dll; do "$ROOT/tools/windows/sign.sh" "$PORTABLE/$f"; done
fi

# ---- Zip and installer -------------------------------------------------------------------------
say "Packing $NAME.zip"
(cd "$OUT" && zip -qr -9 "$NAME.zip" "$NAME")
say "Making the installer"
nsis_sign=()
[ -n "$SIGN" ] && nsis_sign=(-DSIGN_COMMAND="$ROOT/tools/windows/sign.sh")
# -V4 lists every file packed with its size; the list is checked and printed below.
if ! makensis -V4 -DVERSION="$VERSION" -DSOURCE="$PORTABLE" -DOUTFILE="$SETUP" "${nsis_sign[@]}" \
      -DICON="$ROOT/assets/icons/mervantole.ico" "$ROOT/packaging/windows/installer.nsi" > "$OUT/makensis.log" 2>&1; then
  grep -v '^File: \|^!define\|^Processing\|^ *$' "$OUT/makensis.log" | tail -n 30 >&2
  die "makensis a échoué (journal complet : ${OUT#$ROOT/}/makensis.log)."
fi
if [ -n "$SIGN" ]; then
  say "Signing $(basename "$SETUP")"
  "$ROOT/tools/windows/sign.sh" "$SETUP"
fi

# The zip and the installer hold exactly the folder's files.
folder_list=$(cd "$PORTABLE" && find . -type f | sed 's|^\./||' | sort)
zip_list=$(unzip -Z1 "$ZIP" | grep -v '/$' | sed "s|^$NAME/||" | sort)
setup_list=$(awk '
  /^File: Descending to: / { d = $0; sub(/^File: Descending to: "/, "", d); sub(/\/?"$/, "", d); n++; stack[n] = d; next }
  /^File: Returning to: / { n--; next }
  /^File: ".*"->"\$PLUGINSDIR/ { next }  # NSIS helpers, unpacked to a temporary folder while it runs
  /^File: "/ { f = $0; sub(/^File: "/, "", f); sub(/".*$/, "", f)
               rel = (n > 0 ? stack[n] "/" f : f); sub(".*" src "/?", "", rel); print rel }
' src="$PORTABLE" "$OUT/makensis.log" | sort)
[ "$zip_list" = "$folder_list" ] || die "Le zip ne contient pas exactement les fichiers de $NAME/ :
$(diff <(echo "$folder_list") <(echo "$zip_list"))"
[ "$setup_list" = "$folder_list" ] || die "L'installateur ne contient pas exactement les fichiers de $NAME/ :
$(diff <(echo "$folder_list") <(echo "$setup_list"))"

finished=1
say "Done in $(elapsed "$t0")"
echo "  $NAME.zip ($(du -b "$ZIP" | awk '{ printf "%.1f MB", $1 / 1048576 }')), files unpacked:"
unzip -Zl "$ZIP" | awk '$1 ~ /^-/ { printf "    %-48s %10d  (%d in the zip)\n", $NF, $4, $6 }'
echo "  $(basename "$SETUP") ($(du -b "$SETUP" | awk '{ printf "%.1f MB", $1 / 1048576 }')), files installed:"
(cd "$PORTABLE" && find . -type f -printf '%P %s\n' | sort) | awk '{ printf "    %-48s %10d\n", $1, $2 }'
echo "    uninstall.exe (written at install time$([ -n "$SIGN" ] && echo ', signed'))"
du -sb "$PORTABLE" | awk '{ printf "  %-60s %6.1f MB\n", $2 "/", $1 / 1048576 }'
[ -z "$SIGN" ] || echo "  signed with $(basename "$SIGN"): mervantole.exe, data/app.dll, the installer and its uninstaller"
