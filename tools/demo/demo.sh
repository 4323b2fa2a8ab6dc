#!/usr/bin/env bash
# The kit's main job on the bundled sample, end to end, with the programs of one native build:
#
#   tools/demo/demo.sh BUILD_DIR        (./dev demo builds build/linux and runs this)
#
# publishes version 1 of the sample tree (tools/demo/tree/v1 and the tillprep_v1 build, with the
# interface files varanthus.vek and amostra.vek) into a temporary server root, starts tillserver
# on loopback with the sample methods folder, prepares a station folder with tillboot, the
# connection library and vekclient.ini, lets tillboot install the station program and start it,
# publishes version 2 with a patch from version 1, and lets tillboot update by patch and start
# the program again.  Then it makes remote calls from the station folder with tillkit call: the
# settings editor's methods, by name and by position, and the 5000-row result; and it shows the
# settings editor that came with the station program (live with a display, else on Xvfb, kept
# as build/artefacts/demo-tillparams.png).  The server is stopped at the end, also when a step
# fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
bin=$build/bin

step=0
say() {
  step=$((step + 1))
  printf '\n\033[1m[demo %d] %s\033[0m\n' "$step" "$*"
}
note() { printf '         %s\n' "$*"; }

for p in bin/tillboot bin/tillserver bin/tillkit bin/tillparams bin/liblinkpool.so \
  vek/varanthus.vek vek/veksystem.vek vek/amostra.vek methods-sample/amostra.vek; do
  [ -e "$build/$p" ] || { echo "demo: $build/$p is missing (build the native tree first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tillkit-demo.XXXXXX")
server_pid=""
finished=0
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    printf '         tillserver (pid %s) stopped\n' "$server_pid"
  fi
  if ((finished)); then
    rm -rf "$work"
  else
    printf '\ndemo: a step failed; its files are kept in %s (server log: server.log)\n' "$work" >&2
  fi
}
trap cleanup EXIT

root=$work/root
apps=$root/apps
station=$work/station
mkdir -p "$apps" "$station"

# lay_out VERSION: the sample tree of that version in the server's apps/ folder.
# The station package: the program with its data file, the settings editor and the masters of
# the interface files it calls the server with (in QZ, from where each program start copies
# them beside it), all of them dependencies of the program.
lay_out() {
  cp "$here/tree/v$1/"* "$apps/"
  cp "$build/demo/v$1/tillprep" "$apps/tillprep.exe"
  cp "$bin/tillparams" "$build/vek/varanthus.vek" "$build/vek/veksystem.vek" "$build/vek/amostra.vek" "$apps/"
  printf 'Depends=tillparams\r\nDepends=varanthus.vek;QZ\\varanthus.vek\r\nDepends=veksystem.vek;QZ\\veksystem.vek\r\n' \
    >>"$apps/publish.ini"
}

# boot ARGS...: tillboot in the station folder, as a station starts it; then waits for the
# program it started to finish writing (it runs on its own once tillboot has ended).
boot() {
  rm -f "$station/tillprep.args"
  note "\$ tillboot $*"
  local rc=0
  (cd "$station" && ./tillboot "$@") || rc=$?
  note "tillboot exit code $rc"
  [ "$rc" -eq 0 ] || return "$rc"
  if [ $# -gt 0 ]; then
    for _ in $(seq 100); do
      [ -s "$station/tillprep.args" ] && break
      sleep 0.05
    done
    sleep 0.2
  fi
}

# requests_since LINE: the files the server was asked for after that line of its log.
requests_since() {
  tail -n +"$(($1 + 1))" "$work/server.log" | sed -n "s/.* file '\([^']*\)' from \([0-9]*\): \([0-9]*\) bytes.*/\1 (from offset \2, \3 bytes)/p" |
    while IFS= read -r line; do note "  $line"; done
}

say "Publishing version 1 of the sample tree into a temporary server root"
lay_out 1
note "$apps: $(cd "$apps" && ls | tr '\n' ' ')"
"$bin/tillkit" publish "$apps" | sed 's/^/         /'
note "tillprep.exe.upd:"
tr -d '\r' <"$apps/tillprep.exe.upd" | sed 's/^/           /'

say "Starting tillserver on loopback (port 0: a free port), answering the sample methods"
"$bin/tillserver" --root "$root" --port 0 --no-udp --verbose --methods "$build/methods-sample" \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 200); do
  grep -q '^tillserver listening on ' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
address=$(sed -n 's/^tillserver listening on //p' "$work/server.out")
[ -n "$address" ] || { echo "demo: tillserver did not report its address" >&2; exit 1; }
note "$(head -1 "$work/server.out") (pid $server_pid)"

say "Preparing the station folder: tillboot, the connection library and vekclient.ini"
cp "$bin/tillboot" "$bin/liblinkpool.so" "$station/"
printf '[CLIENT]\r\nFORCEADDRESS=%s\r\n' "$address" >"$station/vekclient.ini"
note "$station: $(cd "$station" && ls | tr '\n' ' ')"
note "vekclient.ini: FORCEADDRESS=$address"

say "First start of the station: tillboot installs tillprep.exe and its data file, then starts it"
mark=$(wc -l <"$work/server.log")
boot "$station/tillprep.exe" arg1 "arg two"
note "the server was asked for:"
requests_since "$mark"
note "$station now: $(cd "$station" && ls | tr '\n' ' ')"

say "Publishing version 2 with a patch from version 1"
cp -r "$apps" "$work/v1"
lay_out 2
"$bin/tillkit" publish --previous "$work/v1" "$apps" | sed 's/^/         /'
# A station trusts its cached descriptors for 5 minutes; age them so that it asks right away.
find "$station/_updcache" -type f -exec touch -d '10 minutes ago' {} +
note "(the station's descriptor cache is aged past its 5 minutes, so it asks the server now)"

say "Second start: tillboot updates tillprep.exe by patch and starts the new version"
mark=$(wc -l <"$work/server.log")
boot "$station/tillprep.exe" arg1 "arg two"
note "the server was asked for:"
requests_since "$mark"
since=$(tail -n +"$((mark + 1))" "$work/server.log")
grep -q "file 'apps.tillprep\.exe\.[0-9]*\.patch'" <<<"$since" ||
  { echo "demo: the update did not use the patch" >&2; exit 1; }
cmp -s "$apps/tillprep.exe" "$station/tillprep.exe" ||
  { echo "demo: the station's tillprep.exe is not version 2" >&2; exit 1; }
note "station tillprep.exe is identical to the published version 2"

# call ARGS...: tillkit call from the station folder, its output indented.
call() {
  note "\$ tillkit call $*"
  "$bin/tillkit" call "$@" --station "$station" | sed 's/^/           /'
}

say "Remote calls from the station folder, as the settings editor makes them"
note "(the interface files come to the station through the loader; the locator names the server)"
mark=$(wc -l <"$work/server.log")
call varanthus.filiais.lista_simples =
call Varanthus.Filiais.DadosParaMovimentacao FILIAL=1
call varanthus.eventos.lista_vendas ev_tipos=V --format tsv
note "the server logged:"
tail -n +"$((mark + 1))" "$work/server.log" | sed -n "s/^tillserver: [^ ]* \(call .*\)/\1/p" |
  while IFS= read -r line; do note "  $line"; done

say "A 5000-row result, and a call that fails"
rows=$("$bin/tillkit" call amostra.testes.grande --station "$station" --format tsv | wc -l)
note "amostra.testes.grande: $((rows - 1)) rows"
[ "$rows" -eq 5001 ] || { echo "demo: the large result has $((rows - 1)) rows" >&2; exit 1; }
rc=0
"$bin/tillkit" call amostra.testes.falha --station "$station" 2>"$work/call.err" || rc=$?
note "amostra.testes.falha: exit code $rc, $(cat "$work/call.err")"
[ "$rc" -eq 1 ] || { echo "demo: the failing call gave exit code $rc" >&2; exit 1; }

say "The settings editor, installed with the station program"
note "\$ tillparams   (in the station folder: its lists come from the server, the branch's state code too)"
artefacts=$(cd "$build/.." && pwd)/artefacts
mkdir -p "$artefacts"
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  note "close the window (OK saves vekclient.ini, Cancelar leaves it) to go on"
  (cd "$station" && ./tillparams) || note "tillparams exit code $?"
elif command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  # No display: the window on a virtual one, kept as a picture.
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  display=:$(tr -d '[:space:]' <"$work/display")
  (cd "$station" && DISPLAY=$display exec ./tillparams) 2>"$work/tillparams.err" &
  editor_pid=$!
  win=""
  for _ in $(seq 100); do
    win=$(DISPLAY=$display xdotool search --onlyvisible --name '^Editor de par' 2>/dev/null | head -1) || true
    [ -n "$win" ] && break
    sleep 0.1
  done
  if [ -n "$win" ]; then
    sleep 1
    eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$win" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
    DISPLAY=$display xwd -root -silent | convert xwd:- -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage \
      "$artefacts/demo-tillparams.png"
    note "no display here: the window was shown on a virtual one and kept as $artefacts/demo-tillparams.png"
    DISPLAY=$display xdotool mousemove --window "$win" 270 300 key Escape
  else
    note "the window did not come up: $(cat "$work/tillparams.err")"
  fi
  wait "$editor_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
else
  note "no display and no Xvfb/xdotool here: the window is not shown"
fi

say "Stopping the server"
finished=1
