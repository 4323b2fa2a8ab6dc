#!/usr/bin/env bash
# The form window (platform/formwindow.h) used as a person uses it, under Xvfb with xdotool.
#
#   tests/e2e/form_e2e.sh [--linux PROGRAM] [--win64 PROGRAM.exe] [--artefacts DIR]
#
# Starts Xvfb on a free display and, for each given formprobe build (the Linux one directly,
# the Windows one under wine64), finds its window by its title and:
#
#   mouse:    checks the address box, opens the version list (the owner fills it on entry; a
#             picture of the list window shows its items, kept as DIR/form-NAME-list.png), picks the first item with Down and Enter, presses
#             Enter (OK): the error box comes up and the window stays; closes the box with
#             Enter, types "abc" into the address edit (screenshot of the window, checked by
#             form_check.py and kept as DIR/form-NAME.png), presses Enter: the program ends
#             with exit code 0;
#   keyboard: Tab to the address box, Space checks it, Tab to the address edit it enabled,
#             typing, Tab on to Cancelar, Enter presses it: exit code 0; Esc presses Cancelar;
#
# and compares the event lines formprobe printed with the expected ones.  It also checks that
# formprobe without a display ends with exit code 1 and says why.
#
# Defaults: build/linux/bin/formprobe, build/win64/bin/formprobe.exe, build/artefacts.  A program
# given as "" is left out.  Under wine, WINEPREFIX defaults to build/wineprefix.
#
# Exit code: 0 when every run passed, 1 when one failed or a program is missing, 77 when Xvfb
# could not be started (nothing was tested).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
LINUX=$ROOT/build/linux/bin/formprobe
WIN64=$ROOT/build/win64/bin/formprobe.exe
ARTEFACTS=$ROOT/build/artefacts
while (($#)); do
  case $1 in
    --linux) LINUX=$2; shift 2 ;;
    --win64) WIN64=$2; shift 2 ;;
    --artefacts) ARTEFACTS=$2; shift 2 ;;
    *) echo "usage: $0 [--linux PROGRAM] [--win64 PROGRAM.exe] [--artefacts DIR]" >&2; exit 2 ;;
  esac
done
CHECK=$ROOT/tests/e2e/form_check.py
TITLE='^Editor de par'  # formprobe's caption, "Editor de parâmetros"
# Seconds to wait for a window or an event line; ample for a first wine start.
PATIENCE=60

# Client pixels of the controls the test clicks (the page's client area starts about (4, 24)).
CHECKBOX=(25 65)
ADDRESS_EDIT=(100 87)
VERSION_LIST=(200 42)

for tool in xdotool xwd xwininfo convert python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

mkdir -p "$ARTEFACTS"
WORK=$(mktemp -d)
PROBE_PID=""
# shellcheck source=tests/e2e/xsession.sh
source "$ROOT/tests/e2e/xsession.sh"
cleanup() {
  if [ -n "$PROBE_PID" ]; then kill "$PROBE_PID" 2>/dev/null || true; fi
  stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT
start_xvfb "form tests"

failed=0
OUT=""
WIN=""

fail() {
  echo "FAIL $*"
  failed=1
}

has_lines() { [ "$(wc -l <"$OUT")" -ge "$1" ]; }
# The visible windows titled like the form, one per line.
titled() { xdotool search --onlyvisible --name "$TITLE" 2>/dev/null || true; }
box_shown() { [ "$(titled | grep -cv "^$WIN\$")" -ge 1 ]; }
box_gone() { [ "$(titled | grep -cv "^$WIN\$")" -eq 0 ]; }
probe_gone() { ! kill -0 "$PROBE_PID" 2>/dev/null; }

# wait_events N WHAT: waits until formprobe has printed N event lines; false (after a FAIL
# line) when it does not.
wait_events() {
  until_ok "$PATIENCE" has_lines "$1" && return 0
  fail "$2: no event line $1 (formprobe printed: $(tr '\n' '|' <"$OUT"))"
  return 1
}

# check_shot NAME ARGS...: form_check.py ARGS, its lines indented.
check_shot() {
  local name=$1
  shift
  python3 "$CHECK" "$@" >"$WORK/check.txt" || fail "$name"
  sed 's/^/  /' "$WORK/check.txt"
}

click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }

# The ids of the screen's mapped top-level windows, one per line.
top_windows() {
  local id
  for id in $(xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q IsViewable; then echo "$id"; fi
  done | sort
}

# list_shown X Y: a window that was not mapped before the click (the open list) is mapped and
# its picture passes form_check.py list.  It is taken by itself: under wine the screen's
# picture does not show it.
list_shown() {
  local id info
  echo "FAIL no new window came up" >"$WORK/check.txt"
  for id in $(comm -13 "$WORK/before" <(top_windows)); do
    info=$(xwininfo -id "$id")
    xwd -id "$id" -silent >"$WORK/list.xwd" && convert "xwd:$WORK/list.xwd" "ppm:$WORK/list.ppm" || continue
    python3 "$CHECK" list "$WORK/list.ppm" \
      "$(awk '/Absolute upper-left X/{print $NF}' <<<"$info")" \
      "$(awk '/Absolute upper-left Y/{print $NF}' <<<"$info")" "$1" "$2" >"$WORK/check.txt" && return 0
  done
  return 1
}

# start NAME PROGRAM...: starts formprobe and waits for its window and its first event (the
# focus entering the version list).
start() {
  local name=$1
  shift
  OUT=$WORK/$name.out
  : >"$OUT"
  "$@" >"$OUT" 2>"$WORK/$name.err" &
  PROBE_PID=$!
  WIN=""
  until_ok "$PATIENCE" eval 'WIN=$(titled | head -1); [ -n "$WIN" ]' ||
    { fail "$name: no window titled \"$TITLE\" ($(cat "$WORK/$name.err"))"; return 1; }
  wait_events 1 "$name: the first focus"
}

# finish NAME EXPECTED: waits for formprobe to end, checks exit code 0 and the event lines.
finish() {
  local name=$1 expected=$2 rc=0
  until_ok "$PATIENCE" probe_gone || fail "$name: formprobe did not end"
  kill "$PROBE_PID" 2>/dev/null || true
  wait "$PROBE_PID" || rc=$?
  PROBE_PID=""
  ((rc == 0)) || fail "$name: exit code $rc ($(cat "$WORK/$name.err"))"
  # The Windows build writes CR LF.
  if [ "$(tr -d '\r' <"$OUT")" != "$expected" ]; then
    fail "$name: events differ"
    diff <(echo "$expected") <(tr -d '\r' <"$OUT") | sed 's/^/  /' || true
  else
    echo "  ok   $name: exit code $rc, the events: $(tr -d '\r' <"$OUT" | paste -sd '|')"
  fi
}

# The mouse run: check box, list filled on entry, pick with the keyboard, error box, fix, OK.
run_mouse() {
  local name=$1
  shift
  echo "--- $name, mouse and keys: $*"
  start "$name-mouse" "$@" || return 0
  local x y width height
  eval "$(xdotool getwindowgeometry --shell "$WIN" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  x=$X y=$Y width=$WIDTH height=$HEIGHT

  click "${CHECKBOX[@]}"
  wait_events 2 "$name: checking the address box" || return 0
  top_windows >"$WORK/before"
  click "${VERSION_LIST[@]}"
  wait_events 4 "$name: entering and opening the version list" || return 0
  # The list shows after the owner's reply; it may take a moment to be painted.
  until_ok 20 list_shown "$x" "$y" || fail "$name: the open list"
  if [ -f "$WORK/list.ppm" ]; then convert "ppm:$WORK/list.ppm" "png:$ARTEFACTS/form-$name-list.png"; fi
  sed 's/^/  /' "$WORK/check.txt"
  xdotool key Down
  sleep 0.3
  xdotool key Return
  wait_events 5 "$name: picking the first version" || return 0
  sleep 0.3

  xdotool key Return
  wait_events 6 "$name: OK with an empty address" || return 0
  until_ok "$PATIENCE" box_shown || fail "$name: no error box"
  probe_gone && fail "$name: the window closed on the error"
  sleep 1
  xdotool key Return
  until_ok "$PATIENCE" box_gone || fail "$name: the error box stayed"

  click "${ADDRESS_EDIT[@]}"
  sleep 0.3
  xdotool type --delay 100 abc
  wait_events 9 "$name: typing the address" || return 0
  sleep 0.5
  shoot "$WORK/form.ppm"
  convert "ppm:$WORK/form.ppm" -crop "${width}x${height}+${x}+${y}" +repage "png:$ARTEFACTS/form-$name.png"
  echo "  screenshot: $ARTEFACTS/form-$name.png"
  check_shot "$name: the window's pixels" window "$WORK/form.ppm" "$x" "$y" "$width" "$height"

  xdotool key Return
  finish "$name-mouse" "entered 1
checked 2 1
entered 1
entered 1
selected 1 0
pressed 7
text 3 a
text 3 ab
text 3 abc
pressed 7" || true
}

# The keyboard runs: Tab walks the controls in list order, the page's and then the panel's,
# and reaches the address edit once the reply to Space enabled it; Enter presses the push
# button with the focus.  Then Esc alone presses Cancelar.
run_keys() {
  local name=$1
  shift
  echo "--- $name, keyboard only: $*"
  start "$name-keys" "$@" || return 0
  # The keys go to the window under the pointer when no window manager gives the focus.
  xdotool mousemove --window "$WIN" 270 300
  xdotool key Tab
  sleep 0.3
  xdotool key space
  wait_events 2 "$name: Space on the address box" || return 0
  xdotool key Tab
  sleep 0.3
  xdotool type x
  wait_events 3 "$name: typing into the address edit" || return 0
  for _ in 1 2 3; do
    xdotool key Tab
    sleep 0.3
  done
  xdotool key Return
  finish "$name-keys" "entered 1
checked 2 1
text 3 x
pressed 8" || true

  start "$name-esc" "$@" || return 0
  xdotool mousemove --window "$WIN" 270 300
  xdotool key Escape
  finish "$name-esc" "entered 1
pressed 8" || true
}

# run_no_display NAME TEXT PROGRAM...: without a display formprobe ends at once with exit code
# 1 and says why.
run_no_display() {
  local name=$1 text=$2 rc=0
  shift 2
  echo "--- $name, no display"
  DISPLAY= timeout "$PATIENCE" "$@" >"$WORK/nodisplay.out" 2>"$WORK/nodisplay.err" || rc=$?
  if ((rc == 1)) && grep -q "Cannot show the window.*$text" "$WORK/nodisplay.err"; then
    echo "  ok   exit code 1: $(tr -d '\r' <"$WORK/nodisplay.err")"
  else
    fail "$name without a display: exit code $rc, \"$(cat "$WORK/nodisplay.err")\""
  fi
}

require() {
  [ -f "$1" ] || { fail "$1 does not exist (build the formprobe target first)"; return 1; }
}

if [ -n "$LINUX" ] && require "$LINUX"; then
  run_mouse linux "$LINUX"
  run_keys linux "$LINUX"
  run_no_display linux 'no X display' "$LINUX"
fi
if [ -n "$WIN64" ] && require "$WIN64"; then
  export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  run_mouse win64 /usr/lib/wine/wine64 "$WIN64"
  run_keys win64 /usr/lib/wine/wine64 "$WIN64"
  run_no_display win64 'CreateWindowEx failed' /usr/lib/wine/wine64 "$WIN64"
fi

if ((failed)); then
  echo "form tests FAILED"
  exit 1
fi
echo "form tests passed"
