# Shared by the scripts that drive our windows under Xvfb (form_e2e.sh, tillparams_e2e.sh);
# sourced, not run.  The sourcing script sets WORK (a scratch folder) and removes Xvfb with
# stop_xvfb when it ends.

XVFB_PID=""

# start_xvfb NAME: Xvfb on a free display (Xvfb chooses it and writes its number to fd 3);
# exports DISPLAY.  When Xvfb is missing or cannot start, prints why and exits with 77 (nothing
# was tested).
start_xvfb() {
  if ! command -v Xvfb >/dev/null; then
    echo "SKIPPED: $1: Xvfb is not installed"
    exit 77
  fi
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -br 3>"$WORK/display" 2>"$WORK/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$WORK/display" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$WORK/display" ]; then
    echo "SKIPPED: $1: Xvfb could not start:"
    sed 's/^/  /' "$WORK/xvfb.log"
    exit 77
  fi
  export DISPLAY=:$(tr -d '[:space:]' <"$WORK/display")
  echo "Xvfb on $DISPLAY"
}

stop_xvfb() {
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}

# until_ok SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false after SECONDS.
until_ok() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# shoot FILE: the whole screen as a PPM picture.
shoot() { xwd -root -silent >"$WORK/shot.xwd" && convert "xwd:$WORK/shot.xwd" "ppm:$1"; }
