#!/usr/bin/env bash
# Lists every DLL imported by every binary of a Windows program folder and fails when one is
# neither in the folder (where Windows looks first; plugins load theirs from there too) nor part
# of Windows itself.
#   tools/windows/check_imports.sh FOLDER
set -euo pipefail
FOLDER=${1:?usage: check_imports.sh FOLDER}
OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}
SYSTEM_DLLS=" advapi32 authz bcrypt cfgmgr32 comctl32 comdlg32 crypt32 d2d1 d3d9 d3d11 d3d12 dnsapi dwmapi
dwrite dxgi gdi32 imm32 iphlpapi kernel32 mpr msvcrt ncrypt netapi32 ntdll ole32 oleaut32 rpcrt4 secur32
setupapi shcore shell32 shlwapi uiautomationcore user32 userenv uxtheme version winhttp wininet winmm
winspool.drv ws2_32 wtsapi32 "
declare -A system=()
for d in $SYSTEM_DLLS; do system[$d]=1; done
declare -A shipped=()
while IFS= read -r f; do shipped[$(basename "${f,,}")]=1; done < <(find "$FOLDER" -maxdepth 1 -iname '*.dll')
bad=0
count=0
while IFS= read -r bin; do
  while IFS= read -r dll; do
    lower=${dll,,}
    count=$((count + 1))
    [ -n "${shipped[$lower]:-}" ] && continue
    [ -n "${system[${lower%.dll}]:-}" ] || [ -n "${system[$lower]:-}" ] && continue
    [[ $lower == api-ms-win-* || $lower == ext-ms-win-* ]] && continue
    echo "  ${bin#"$FOLDER"/} imports $dll, which is neither shipped nor part of Windows" >&2
    bad=1
  done < <("$OBJDUMP" -p "$bin" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$FOLDER" -type f \( -iname '*.exe' -o -iname '*.dll' \))
if [ "$bad" -ne 0 ]; then
  echo "import check failed" >&2
  exit 1
fi
echo "  $count imports, each shipped or part of Windows"
