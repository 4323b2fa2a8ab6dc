#!/usr/bin/env bash
# The loader's benchmarks, with the programs of one build tree (./dev bench passes build/bench):
#
#   bench/loader_bench.sh BUILD_DIR
#
# 1. Start-up overhead: tillboot on a station where everything is current and the descriptor
#    cache is fresh (no file request), starting the station program, against starting the
#    station program directly.  hyperfine; ratio of the means, goal < 1.5.
# 2. Transfer: tillboot updating a 64 MiB program from tillserver on loopback (whole file,
#    checksum verified) against a raw TCP copy of the same file over loopback
#    (loader_tcpcopy).  Ratio raw time / tillboot time, goal >= 0.5.
# 3. Memory: the peak resident set of tillboot updating a 1 GiB program, whole and through a
#    patch (/usr/bin/time -v), goal under 32 MiB each.
#
# Everything lives in one temporary folder that is removed at the end (the 1 GiB files too);
# tillserver is stopped also when a step fails.  About 3 GiB of disk at the peak.
set -euo pipefail

build=$(cd "${1:?usage: loader_bench.sh BUILD_DIR}" && pwd)
bin=$build/bin
if [ ! -e "$bin/tillboot" ]; then
  echo "loader_bench: no tillboot program in $bin yet; skipped"
  exit 0
fi
for p in tillserver tillkit liblinkpool.so loader_tcpcopy; do
  [ -e "$bin/$p" ] || { echo "loader_bench: $bin/$p is missing" >&2; exit 1; }
done
for p in hyperfine /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "loader_bench: $p is missing (./dev setup)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/loader-bench.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# serve ROOT: starts tillserver on ROOT (port 0) and sets $address.
serve() {
  stop_server
  "$bin/tillserver" --root "$1" --port 0 --no-udp --verbose >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  address=""
  for _ in $(seq 200); do
    address=$(sed -n 's/^tillserver listening on //p' "$work/server.out")
    [ -n "$address" ] && return 0
    sleep 0.05
  done
  echo "loader_bench: tillserver did not start" >&2
  cat "$work/server.log" >&2
  return 1
}

# station DIR: a station folder with tillboot and the settings pointing at $address.
station() {
  mkdir -p "$1"
  cp "$bin/tillboot" "$bin/liblinkpool.so" "$1/"
  printf '[CLIENT]\r\nFORCEADDRESS=%s\r\n' "$address" >"$1/vekclient.ini"
}

# mean_ms CSV ROW: the mean of hyperfine's CSV row (1 = first command) in milliseconds.
mean_ms() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.2f", $2 * 1000 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# max_rss_kib COMMAND...: runs it (in the current folder) and prints its peak resident set.
max_rss_kib() {
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null || { cat "$work/time.txt" >&2; return 1; }
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
# outdated DIR: the station's installed descriptor names another version and the cache is
# gone, so the next tillboot fetches the program whole.
outdated() {
  printf '[Attributes]\r\nCheckSum=1\r\n' >"$1/tillprep.exe.upd"
  rm -rf "$1/_updcache"
}

# ---- 1. start-up overhead -------------------------------------------------------------------
echo "1/3 start-up overhead (everything current, fresh descriptor cache)"
root=$work/small/root
mkdir -p "$root/apps"
cp "$build/demo/v1/tillprep" "$root/apps/tillprep.exe"
cp "$(dirname "$0")/../tools/demo/tree/v1/"* "$root/apps/"
"$bin/tillkit" publish -q "$root/apps"
serve "$root"
st=$work/small/station
station "$st"
(cd "$st" && ./tillboot) # installs; the descriptors cached now stay fresh for 5 minutes
cmp -s "$root/apps/tillprep.exe" "$st/tillprep.exe" || { echo "install failed" >&2; exit 1; }
mark=$(wc -l <"$work/server.log")
(
  cd "$st"
  hyperfine -N --style basic --warmup 5 --runs 40 --export-csv "$work/overhead.csv" \
    -n tillboot "./tillboot $st/tillprep.exe a b" \
    -n direct "$st/tillprep.exe a b"
)
if tail -n +"$((mark + 1))" "$work/server.log" | grep -q " file '"; then
  echo "loader_bench: tillboot asked for files although everything was current" >&2
  exit 1
fi
boot_ms=$(mean_ms "$work/overhead.csv" 1)
direct_ms=$(mean_ms "$work/overhead.csv" 2)
overhead=$(ratio "$boot_ms" "$direct_ms")

# ---- 2. 64 MiB transfer -----------------------------------------------------------------------
echo
echo "2/3 64 MiB program updated by tillboot against a raw TCP copy over loopback"
root=$work/mid/root
mkdir -p "$root/apps"
head -c $((64 << 20)) /dev/urandom >"$root/apps/tillprep.exe"
"$bin/tillkit" publish -q "$root/apps"
serve "$root"
st=$work/mid/station
station "$st"
(
  cd "$st"
  hyperfine -N --style basic --warmup 1 --runs 8 --export-csv "$work/transfer.csv" \
    --prepare "sh -c 'printf \"[Attributes]\\r\\nCheckSum=1\\r\\n\" >$st/tillprep.exe.upd; rm -rf $st/_updcache'" \
    -n tillboot "./tillboot" \
    --prepare "rm -f $work/mid/copy.bin" \
    -n "raw TCP copy" "$bin/loader_tcpcopy $root/apps/tillprep.exe $work/mid/copy.bin"
)
cmp -s "$root/apps/tillprep.exe" "$st/tillprep.exe" || { echo "update failed" >&2; exit 1; }
transfer_ms=$(mean_ms "$work/transfer.csv" 1)
copy_ms=$(mean_ms "$work/transfer.csv" 2)
transfer=$(ratio "$copy_ms" "$transfer_ms")
rate=$(awk -v ms="$transfer_ms" 'BEGIN { printf "%.0f", 64 / (ms / 1000) }')
raw_rate=$(awk -v ms="$copy_ms" 'BEGIN { printf "%.0f", 64 / (ms / 1000) }')
rm -rf "$work/mid"

# ---- 3. peak memory, 1 GiB ------------------------------------------------------------------
echo
echo "3/3 peak resident memory of tillboot updating a 1 GiB program"
root=$work/big/root
mkdir -p "$root/apps"
head -c $((1 << 30)) /dev/urandom >"$root/apps/tillprep.exe"
"$bin/tillkit" publish -q "$root/apps"
serve "$root"
st=$work/big/station
station "$st"
cp "$root/apps/tillprep.exe" "$st/"
outdated "$st"
whole_kib=$(cd "$st" && max_rss_kib ./tillboot)
cmp -s "$root/apps/tillprep.exe" "$st/tillprep.exe" || { echo "whole update failed" >&2; exit 1; }
echo "  whole file: $(mib "$whole_kib")"
# Version 2: 4 MiB rewritten in the middle; the patch is made from what the station holds.
dd if=/dev/urandom of="$root/apps/tillprep.exe" bs=1M count=4 seek=600 conv=notrunc status=none
start=$SECONDS
"$bin/tillkit" publish -q --previous "$st" "$root/apps"
publish_s=$((SECONDS - start))
patch_file=$(cd "$root/apps" && ls tillprep.exe.*.patch)
rm -rf "$st/_updcache"
mark=$(wc -l <"$work/server.log")
patch_kib=$(cd "$st" && max_rss_kib ./tillboot)
cmp -s "$root/apps/tillprep.exe" "$st/tillprep.exe" || { echo "patch update failed" >&2; exit 1; }
since=$(tail -n +"$((mark + 1))" "$work/server.log")
grep -q "file 'apps.$patch_file'" <<<"$since" || { echo "the update did not use the patch" >&2; exit 1; }
if grep -q "file 'apps.tillprep.exe' from" <<<"$since"; then
  echo "the patch was not applied: tillboot fetched the whole file" >&2
  exit 1
fi
echo "  through a patch of $(stat -c %s "$root/apps/$patch_file") bytes (made in ${publish_s} s): $(mib "$patch_kib")"
stop_server
rm -rf "$work/big"

verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = (op == "<") ? v < g : v >= g; print ok ? "ok" : "MISSED" }'; }
echo
echo "loader benchmark                          measured               baseline               ratio  goal     "
printf '%-42s%-23s%-23s%-7s%s\n' \
  "tillboot start, all current" "$boot_ms ms" "direct: $direct_ms ms" "$overhead" "< 1.5  $(verdict "$overhead" 1.5 '<')"
printf '%-42s%-23s%-23s%-7s%s\n' \
  "64 MiB update (whole, verified)" "$transfer_ms ms ($rate MiB/s)" "raw TCP: $copy_ms ms ($raw_rate MiB/s)" "$transfer" ">= 0.5 $(verdict "$transfer" 0.5 '>=')"
printf '%-42s%-23s%-23s%-7s%s\n' \
  "peak RSS, 1 GiB update, whole file" "$(mib "$whole_kib")" "" "" "< 32 MiB $(verdict "$whole_kib" 32768 '<')"
printf '%-42s%-23s%-23s%-7s%s\n' \
  "peak RSS, 1 GiB update, patch" "$(mib "$patch_kib")" "" "" "< 32 MiB $(verdict "$patch_kib" 32768 '<')"
