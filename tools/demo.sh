#!/usr/bin/env bash
# Runs the real bridge on the bundled sample company, in a throwaway per-user folder under
# build/demo/, with a stand-in remote server on 127.0.0.1. Ctrl+C stops everything it started.
set -euo pipefail

ROOT=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
BUILD=${1:-$ROOT/build}
DEMO="$BUILD/demo"
HOST_EXE="$BUILD/bin/mervantole"
LAN_PORT=${MERVANTOLE_DEMO_LAN_PORT:-8120}
DATABASE=MERVANTOLE_DEMO
PY=$(command -v /usr/bin/python3 || command -v python3)

[ -x "$HOST_EXE" ] || { echo "Le programme n'est pas construit : lancez ./dev build" >&2; exit 1; }

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'echo; echo "Arrêt de la démonstration."; stop_all; exit 0' INT TERM
trap stop_all EXIT

# A fresh per-user folder every run: the user's own configuration is never touched.
rm -rf "$DEMO/home"
mkdir -p "$DEMO/home/data" "$DEMO/home/config" "$DEMO/sample"
"$PY" "$ROOT/tools/sample_company.py" --out "$DEMO/sample" >/dev/null

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
if "$PY" -c "import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', $LAN_PORT))" 2>/dev/null; then :; else
  echo "Le port $LAN_PORT est déjà pris : la démonstration prend un autre port." >&2
  LAN_PORT=$(free_port)
fi
VPS_PORT=$(free_port)

# The SQL login of the sample company comes from the stand-in's own settings.
read -r SQL_USER SQL_PASSWORD < <("$PY" - "$DEMO/sample/standin.json" <<'PYEOF'
import json, sys
logins = json.load(open(sys.argv[1], encoding="utf-8"))["logins"]
user = sorted(logins)[0]
print(user, logins[user])
PYEOF
)

PROGRAM_FOLDER="$DEMO/home/data/mervantole/mervantole_bridge"
mkdir -p "$PROGRAM_FOLDER"
# Plain passwords are accepted as typed and protected at the next save.
"$PY" - "$PROGRAM_FOLDER/config.json" <<PYEOF
import json, sys
config = {
    "server": "localhost\\\\SAGE100C",
    "database": "$DATABASE",
    "windows_auth": False,
    "username": "$SQL_USER",
    "password": "$SQL_PASSWORD",
    "vps_url": "http://127.0.0.1:$VPS_PORT",
    "account": "magasin",
    "account_password": "1234",
    "cash_enabled": True,
    "cash_account": "caisse.demo",
    "cash_password": "caisse-demo-2026",
    "transit_enabled": True,
    "transit_account": "transit.demo",
    "transit_password": "transit-demo-2026",
    "interval_seconds": 60,
    "auto_sync": True,
    "launch_at_startup": True,
    "lan_enabled": True,
    "lan_port": $LAN_PORT,
}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False, indent=2)
PYEOF

echo "Serveur distant de démonstration sur http://127.0.0.1:$VPS_PORT (une ligne par envoi reçu) :"
# Output goes through a prefixing filter while $! stays the stand-in's own process id.
"$PY" "$ROOT/tools/remote_standin.py" --port "$VPS_PORT" > >(sed -u 's/^/  [serveur] /') &
pids+=($!)

export XDG_DATA_HOME="$DEMO/home/data"
export XDG_CONFIG_HOME="$DEMO/home/config"
# A runtime folder of its own too: the program allows one copy per runtime folder, and in the
# session's own it would hand the demo over to the user's running bridge and end. The session's
# display and bus are still found there, so they are named in full first.
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
fi
export XDG_RUNTIME_DIR="$DEMO/home/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export MERVANTOLE_SAMPLE_DIR="$DEMO/sample"
export PATH="$ROOT/tools:$PATH"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  WHERE="sans écran ici (QT_QPA_PLATFORM=offscreen) : la fenêtre n'est pas visible"
else
  WHERE="dans la fenêtre « MERVANTOLE Bridge », page « Journal »"
fi

"$HOST_EXE" &
pids+=($!)

LAN="http://127.0.0.1:$LAN_PORT"
cat <<INFO

MERVANTOLE Bridge tourne sur la société d'exemple $DATABASE.
  Journal            : $WHERE
  Dossier du pont    : $PROGRAM_FOLDER (config.json, snapshot.json)
  Société d'exemple  : $DEMO/sample/$DATABASE.sqlite (modifiable avec sqlite3, relue à chaque lecture)
  API réseau local   : $LAN  (première lecture Sage deux secondes après le démarrage)

Essayez, dans un autre terminal :
  TOKEN=\$(curl -s -X POST $LAN/api/v1/auth/login -H 'Content-Type: application/json' \\
          -d '{"username": "magasin", "password": "1234"}' | $PY -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  curl -s "$LAN/api/v1/articles?q=marteau" -H "Authorization: Bearer \$TOKEN"

Ctrl+C arrête tout.
INFO

# Ends when the program ends (Quitter in the tray menu) or on Ctrl+C.
wait "${pids[1]}" || true
