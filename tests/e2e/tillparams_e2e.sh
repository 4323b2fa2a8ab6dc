#!/usr/bin/env bash
# The settings editor used as a person uses it, under Xvfb with xdotool, against the real
# tillserver answering from its sample methods folder.
#
#   tests/e2e/tillparams_e2e.sh [--build DIR] [--win64 DIR] [--artefacts DIR]
#
# Publishes varanthus.vek and amostra.vek into a scratch server root, starts DIR/bin/tillserver
# there with DIR/methods-sample, and lays out a station folder holding tillparams and no
# settings file.  The server's address is in the station's registry (as an installer's image
# may carry it), so that the program's own calls reach the server while the window starts with
# the address box unchecked.  Then, in the window:
#
#   checks "Forçar endereço do servidor", types the server's address, opens the "Cupom Fiscal"
#   list (it fills from the server) and picks its first event, opens the "Filial" list and picks
#   its first branch (its state code appears), takes a screenshot (kept as
#   DIR/tillparams-linux.png), presses Enter (OK)
#
# and checks that the program ended with exit code 0 and that vekclient.ini holds every key as
# the window set it.  Then "tillparams noevento" is shown and kept as
# DIR/tillparams-linux-noevento.png, and closed with Esc without writing anything.  Last,
# tillboot on a station without settings (and nothing in the registry) starts the editor in
# reduced mode; the address typed there and OK let tillboot install and start the sample
# station program.
#
# With --win64 the same runs follow for the Windows build DIR/bin/tillparams.exe under wine64,
# the address in wine's registry (removed again at the end), screenshots tillparams-win64*.png.
#
# Defaults: build/linux (the server, tillkit and the Linux editor) and build/artefacts; no
# Windows run.  Under wine, WINEPREFIX defaults to build/wineprefix.  Exit code: 0 when every
# check passed, 1 when one failed, 77 when Xvfb could not be started (nothing was tested).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build/linux
WIN64=""
ARTEFACTS=$ROOT/build/artefacts
while (($#)); do
  case $1 in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    --win64) WIN64=$(cd "$2" && pwd); shift 2 ;;
    --artefacts) ARTEFACTS=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--win64 DIR] [--artefacts DIR]" >&2; exit 2 ;;
  esac
done
BIN=$BUILD/bin
TITLE='^Editor de par'
PATIENCE=60

# Client pixels of the controls the test clicks: the page's client area starts about (4, 24),
# the controls stand where the window model puts them (tillparams/paramsform.cpp).
ADDRESS_BOX=(25 65)
ADDRESS_EDIT=(100 87)
EVENT_LIST=(115 218)
BRANCH_LIST=(115 347)

for tool in xdotool xwd convert python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
for f in "$BIN/tillparams" "$BIN/tillserver" "$BIN/tillkit" "$BIN/tillboot" \
  "$BUILD/demo/v1/tillprep" "$BUILD/vek/varanthus.vek" \
  "$BUILD/vek/amostra.vek" "$BUILD/methods-sample/amostra.vek"; do
  [ -e "$f" ] || { echo "FAIL: $f is missing (build the native tree first)"; exit 1; }
done
if [ -n "$WIN64" ]; then
  for f in "$WIN64/bin/tillparams.exe" "$WIN64/bin/linkpool.dll"; do
    [ -e "$f" ] || { echo "FAIL: $f is missing (build the win64 tree first)"; exit 1; }
  done
  export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
fi
WINE=/usr/lib/wine/wine64
WINE_KEY='HKCU\SOFTWARE\KORVALD\NYRA\CLIENT'
WINE_ADDRESS_SET=0

mkdir -p "$ARTEFACTS"
WORK=$(mktemp -d)
SERVER_PID=""
EDITOR_PID=""
# shellcheck source=tests/e2e/xsession.sh
source "$ROOT/tests/e2e/xsession.sh"
cleanup() {
  if [ -n "$EDITOR_PID" ]; then kill "$EDITOR_PID" 2>/dev/null || true; fi
  if ((WINE_ADDRESS_SET)); then "$WINE" reg delete "$WINE_KEY" /v FORCEADDRESS /f >/dev/null 2>&1 || true; fi
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT
start_xvfb "tillparams tests"

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
ok() { echo "  ok   $*"; }

# ---- the server
mkdir -p "$WORK/root/apps"
cp "$BUILD/vek/varanthus.vek" "$BUILD/vek/amostra.vek" "$WORK/root/apps/"
# The sample station program, for tillboot's run.
cp "$ROOT/tools/demo/tree/v1/"* "$WORK/root/apps/"
cp "$BUILD/demo/v1/tillprep" "$WORK/root/apps/tillprep.exe"
"$BIN/tillkit" publish "$WORK/root/apps" >/dev/null
"$BIN/tillserver" --root "$WORK/root" --port 0 --no-udp -v --methods "$BUILD/methods-sample" \
  >"$WORK/server.out" 2>"$WORK/server.log" &
SERVER_PID=$!
until_ok "$PATIENCE" grep -q '^tillserver listening on ' "$WORK/server.out" ||
  { echo "FAIL tillserver did not start: $(cat "$WORK/server.log")"; exit 1; }
ADDRESS=$(sed -n 's/^tillserver listening on //p' "$WORK/server.out")
echo "tillserver on $ADDRESS"

# ---- the stations: the program alone, the address in the registry only
export TILL_REGISTRY_DIR=$WORK/registry
mkdir -p "$TILL_REGISTRY_DIR/SOFTWARE/KORVALD/NYRA/CLIENT"
echo "FORCEADDRESS=$ADDRESS" >"$TILL_REGISTRY_DIR/SOFTWARE/KORVALD/NYRA/CLIENT/.values"
STATION=""
WIN=""
titled() { xdotool search --onlyvisible --name "$TITLE" 2>/dev/null | head -1 || true; }
editor_gone() { ! kill -0 "$EDITOR_PID" 2>/dev/null; }
calls_logged() { [ "$(grep -c " call '" "$WORK/server.log")" -ge "$1" ]; }
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }

# start PROGRAM...: the editor in the station folder, and its window.
start() {
  (cd "$STATION" && exec "$@") >"$WORK/editor.out" 2>"$WORK/editor.err" &
  EDITOR_PID=$!
  until_ok "$PATIENCE" eval 'WIN=$(titled); [ -n "$WIN" ]' ||
    { fail "no window titled \"$TITLE\" ($(cat "$WORK/editor.err"))"; return 1; }
  sleep 0.5
}

# finish: waits for the editor to end; its exit code.
finish() {
  local rc=0
  until_ok "$PATIENCE" editor_gone || fail "tillparams did not end"
  kill "$EDITOR_PID" 2>/dev/null || true
  wait "$EDITOR_PID" || rc=$?
  EDITOR_PID=""
  return "$rc"
}

# window_shot NAME normal|reduced: the window's part of the screen as DIR/NAME.png, checked by
# tillparams_check.py.
window_shot() {
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$WIN" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  shoot "$WORK/screen.ppm"
  convert "ppm:$WORK/screen.ppm" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "png:$ARTEFACTS/$1.png"
  echo "  screenshot: $ARTEFACTS/$1.png"
  python3 "$ROOT/tests/e2e/tillparams_check.py" "$2" "$WORK/screen.ppm" "$X" "$Y" "$WIDTH" "$HEIGHT" \
    >"$WORK/check.txt" || fail "$1: the window's pixels"
  sed 's/^/    /' "$WORK/check.txt"
}

# run_normal NAME PROGRAM...: normal mode, as an installer fills it in.
run_normal() {
  local name=$1 rc=0 calls_before
  shift
  echo "--- $name, normal mode, against the sample server"
  start "$@" || return 0
  calls_before=$(grep -c " call '" "$WORK/server.log" || true)
  [ "$calls_before" -eq "$CALLS" ] && ok "the unchecked address box called nothing at start-up" ||
    fail "the server was called at start-up with the address box unchecked"
  click "${ADDRESS_BOX[@]}"
  sleep 0.3
  click "${ADDRESS_EDIT[@]}"
  sleep 0.3
  xdotool type --delay 50 "$ADDRESS"
  sleep 0.3
  click "${EVENT_LIST[@]}"
  until_ok "$PATIENCE" calls_logged $((CALLS + 1)) && ok "opening the event list called the server" ||
    fail "the event list did not call the server: $(tail -3 "$WORK/server.log")"
  sleep 1
  xdotool key Down
  sleep 0.3
  xdotool key Return
  sleep 0.5
  click "${BRANCH_LIST[@]}"
  until_ok "$PATIENCE" calls_logged $((CALLS + 2)) || fail "the branch list did not call the server"
  sleep 1
  xdotool key Down
  sleep 0.3
  xdotool key Return
  until_ok "$PATIENCE" calls_logged $((CALLS + 3)) && ok "picking a branch fetched its state code" ||
    fail "picking a branch called nothing"
  sleep 1
  window_shot "tillparams-$name" normal
  xdotool mousemove --window "$WIN" 270 300
  xdotool key Return
  finish || rc=$?
  ((rc == 0)) && ok "OK ended the program with exit code 0" ||
    fail "exit code $rc ($(cat "$WORK/editor.err"))"
  grep " call '" "$WORK/server.log" | tail -n +$((CALLS + 1)) | sed 's/^tillserver: [^ ]* /  server: /'
  CALLS=$(grep -c " call '" "$WORK/server.log" || true)

  local key
  for key in DEBUG=0 "FORCEADDRESS=$ADDRESS" REQUESTCOMPRESSION=0 TIMEOUT=600000 EVENTO=1 \
    EVENTONOTA=-2147483647 EVENTONFE=-2147483647 FILIAL=1 UF=SP VERSION=2009; do
    expect_key "${key%%=*}" "${key#*=}"
  done
}

# run_reduced NAME PROGRAM...: the basic settings only; Esc writes nothing.
run_reduced() {
  local name=$1 rc=0
  shift
  echo "--- $name, reduced mode (noevento)"
  rm -f "$STATION/vekclient.ini"
  start "$@" noevento || return 0
  window_shot "tillparams-$name-noevento" reduced
  xdotool mousemove --window "$WIN" 270 300
  xdotool key Escape
  finish || rc=$?
  ((rc == 0)) && ok "Esc ended the program with exit code 0" || fail "exit code $rc"
  [ ! -e "$STATION/vekclient.ini" ] && ok "Cancelar wrote nothing" || fail "Cancelar wrote vekclient.ini"
}

# expect_key KEY VALUE: section CLIENT of the station's vekclient.ini holds KEY=VALUE.
expect_key() {
  local got
  got=$(tr -d '\r' <"$STATION/vekclient.ini" 2>/dev/null | sed -n "s/^$1=//p")
  [ "$got" = "$2" ] && ok "vekclient.ini $1=$2" || fail "vekclient.ini $1 is \"$got\", not \"$2\""
}

CALLS=0
STATION=$WORK/station-linux
mkdir -p "$STATION"
cp "$BIN/tillparams" "$STATION/"
[ -e "$BIN/liblinkpool.so" ] && cp "$BIN/liblinkpool.so" "$STATION/"
run_normal linux ./tillparams
run_reduced linux ./tillparams

# run_boot: a station without settings, as tillboot finds it: tillboot starts the editor in
# reduced mode and waits; the installer checks the address box, types the address and presses
# Enter; tillboot then installs the station program from that server and starts it.
run_boot() {
  local rc=0 boot_pid
  echo "--- linux, tillboot on a station without settings"
  STATION=$WORK/station-boot
  mkdir -p "$STATION" "$WORK/registry-empty"
  cp "$BIN/tillboot" "$BIN/tillparams" "$STATION/"
  [ -e "$BIN/liblinkpool.so" ] && cp "$BIN/liblinkpool.so" "$STATION/"
  (cd "$STATION" && TILL_REGISTRY_DIR=$WORK/registry-empty exec ./tillboot "$STATION/tillprep.exe" arg1) \
    >"$WORK/boot.out" 2>"$WORK/boot.err" &
  boot_pid=$!
  until_ok "$PATIENCE" eval 'WIN=$(titled); [ -n "$WIN" ]' ||
    { fail "tillboot did not show the editor ($(cat "$WORK/boot.err"))"; kill "$boot_pid"; return 0; }
  ok "tillboot started the editor"
  sleep 0.5
  click "${ADDRESS_BOX[@]}"
  sleep 0.3
  click "${ADDRESS_EDIT[@]}"
  sleep 0.3
  xdotool type --delay 50 "$ADDRESS"
  sleep 0.3
  xdotool key Return
  until_ok "$PATIENCE" eval '! kill -0 '"$boot_pid"' 2>/dev/null' || fail "tillboot did not end"
  wait "$boot_pid" || rc=$?
  ((rc == 0)) && ok "tillboot ended with exit code 0" || fail "tillboot exit code $rc ($(cat "$WORK/boot.err"))"
  expect_key FORCEADDRESS "$ADDRESS"
  expect_key UF ""
  cmp -s "$STATION/tillprep.exe" "$WORK/root/apps/tillprep.exe" &&
    ok "tillboot installed tillprep.exe from the address entered" || fail "tillprep.exe was not installed"
  until_ok "$PATIENCE" test -s "$STATION/tillprep.args" && ok "the station program was started" ||
    fail "the station program did not run"
}
run_boot

if [ -n "$WIN64" ]; then
  STATION=$WORK/station-win64
  mkdir -p "$STATION"
  cp "$WIN64/bin/tillparams.exe" "$WIN64/bin/linkpool.dll" "$STATION/"
  WINE_ADDRESS_SET=1
  "$WINE" reg add "$WINE_KEY" /v FORCEADDRESS /d "$ADDRESS" /f >/dev/null 2>&1 ||
    fail "wine reg add $WINE_KEY"
  run_normal win64 "$WINE" ./tillparams.exe
  run_reduced win64 "$WINE" ./tillparams.exe
fi

if ((failed)); then
  echo "tillparams tests FAILED"
  exit 1
fi
echo "tillparams tests passed"
