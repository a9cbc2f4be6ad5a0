#!/usr/bin/env bash
# Signs one Windows file in place with Debian's osslsigncode (Authenticode, SHA-256). Run by
# tools/windows/build.sh for the exe, the DLL and the installer, and by makensis for the
# uninstaller (!uninstfinalize). Everything comes from the environment, never from a command
# line that the process list would show:
#   MERVANTOLE_SIGN_PFX        the PKCS#12 file holding the code-signing certificate and its key
#   MERVANTOLE_SIGN_PASSWORD   its password
#   MERVANTOLE_SIGN_TIMESTAMP  optional: an RFC 3161 time-stamping server's address
#
#   tools/windows/sign.sh FILE
set -euo pipefail
file=${1:?usage: sign.sh FILE}
if [ -z "${MERVANTOLE_SIGN_PFX:-}" ]; then
  echo "sign.sh : MERVANTOLE_SIGN_PFX (le certificat de signature) n'est pas défini." >&2
  exit 2
fi

# Beside the file (same file system for the final rename); osslsigncode writes a new file only.
work=$(mktemp -d "$(dirname "$file")/.signing.XXXXXX")
trap 'rm -rf "$work"' EXIT
signed=$work/$(basename "$file")
timestamp=()
[ -n "${MERVANTOLE_SIGN_TIMESTAMP:-}" ] && timestamp=(-ts "$MERVANTOLE_SIGN_TIMESTAMP")
# The password reaches osslsigncode through a pipe (-readpass on /dev/fd), never as an argument.
if ! log=$(osslsigncode sign -pkcs12 "$MERVANTOLE_SIGN_PFX" -readpass <(printf '%s' "${MERVANTOLE_SIGN_PASSWORD:-}") \
      -h sha256 -n "MERVANTOLE Bridge" "${timestamp[@]}" -in "$file" -out "$signed" 2>&1); then
  printf '%s\n' "$log" >&2
  echo "Signature impossible de $(basename "$file") avec $MERVANTOLE_SIGN_PFX${MERVANTOLE_SIGN_TIMESTAMP:+ (horodatage : $MERVANTOLE_SIGN_TIMESTAMP)}." >&2
  exit 1
fi
# Same permissions as the unsigned file (osslsigncode writes its output 0600).
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
