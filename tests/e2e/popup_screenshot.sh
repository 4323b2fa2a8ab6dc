#!/usr/bin/env bash
# Screenshot tests of the loader's status popup, looked at as a person would see it.
#
#   tests/e2e/popup_screenshot.sh [--linux PROGRAM] [--win64 PROGRAM.exe] [--artefacts DIR]
#
# Starts Xvfb on a free display, shows the popup of each given popupshot build there (the
# Linux one directly, the Windows one under wine64), takes a screenshot of the whole screen
# with xwd, and checks it with popup_check.py: frames, title, status text on the text line,
# a cleared text line, and 94 of the bar's 188 inner pixels in the highlight colour at 50
# percent.  Keeps each screenshot as DIR/popup-linux.png and DIR/popup-win64.png.
#
# Defaults: build/linux/bin/popupshot, build/win64/bin/popupshot.exe, build/artefacts.  A
# program given as "" is left out.  Under wine, WINEPREFIX defaults to build/wineprefix.
#
# Exit code: 0 when every popup passed, 1 when a check failed or a program is missing, 77
# when Xvfb could not be started (nothing was tested).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
LINUX=$ROOT/build/linux/bin/popupshot
WIN64=$ROOT/build/win64/bin/popupshot.exe
ARTEFACTS=$ROOT/build/artefacts
while (($#)); do
  case $1 in
    --linux) LINUX=$2; shift 2 ;;
    --win64) WIN64=$2; shift 2 ;;
    --artefacts) ARTEFACTS=$2; shift 2 ;;
    *) echo "usage: $0 [--linux PROGRAM] [--win64 PROGRAM.exe] [--artefacts DIR]" >&2; exit 2 ;;
  esac
done
CHECK=$ROOT/tests/e2e/popup_check.py
# Seconds popupshot keeps its window up; ample for a first wine start.
HOLD=120

mkdir -p "$ARTEFACTS"
WORK=$(mktemp -d)
SHOT_PID=""
# shellcheck source=tests/e2e/xsession.sh
source "$ROOT/tests/e2e/xsession.sh"
cleanup() {
  if [ -n "$SHOT_PID" ]; then kill "$SHOT_PID" 2>/dev/null || true; fi
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT

start_xvfb "popup screenshot tests"

failed=0

# shoot NAME PROGRAM...: shows the popup with PROGRAM, checks screenshots until one passes or
# 20 s have passed, keeps the last one as ARTEFACTS/popup-NAME.png.
shoot() {
  local name=$1
  shift
  echo "--- $name: $*"
  "$@" "$HOLD" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SHOT_PID=$!
  local colours=""
  for _ in $(seq 1 900); do
    colours=$(grep -s -m1 '^popup ' "$WORK/$name.out" || true)
    [ -n "$colours" ] && break
    kill -0 "$SHOT_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$colours" ]; then
    echo "FAIL $name: the popup program did not report its window"
    sed 's/^/  /' "$WORK/$name.err"
    failed=1
    kill "$SHOT_PID" 2>/dev/null || true
    SHOT_PID=""
    return
  fi
  local ok=1
  for _ in $(seq 1 40); do
    xwd -root -silent >"$WORK/$name.xwd"
    convert "xwd:$WORK/$name.xwd" "ppm:$WORK/$name.ppm"
    if python3 "$CHECK" "$WORK/$name.ppm" "$colours" >"$WORK/$name.check"; then
      ok=0
      break
    fi
    sleep 0.5
  done
  convert "xwd:$WORK/$name.xwd" "png:$ARTEFACTS/popup-$name.png"
  sed 's/^/  /' "$WORK/$name.check"
  echo "  screenshot: $ARTEFACTS/popup-$name.png"
  if ((ok != 0)); then
    echo "FAIL $name"
    failed=1
  fi
  kill "$SHOT_PID" 2>/dev/null || true
  wait "$SHOT_PID" 2>/dev/null || true
  SHOT_PID=""
}

require() {
  if [ ! -f "$1" ]; then
    echo "FAIL: $1 does not exist (build the popupshot target first)"
    failed=1
    return 1
  fi
}

if [ -n "$LINUX" ] && require "$LINUX"; then
  shoot linux "$LINUX"
fi
if [ -n "$WIN64" ] && require "$WIN64"; then
  export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  shoot win64 /usr/lib/wine/wine64 "$WIN64"
fi

if ((failed)); then
  echo "popup screenshot tests FAILED"
  exit 1
fi
echo "popup screenshot tests passed"
