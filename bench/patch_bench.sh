#!/usr/bin/env bash
# Patch size and apply time of 'tillkit patch' against bsdiff and xdelta3 -9.
#
#   bench/patch_bench.sh TILLKIT      (./dev bench runs it with build/bench/bin/tillkit)
#
# Pairs:
#   build-string  tillkit built twice from copies of this tree, the second with one message
#                 of tools/tillkit/compress.cpp four bytes longer (so code and data move)
#   build-const   the same with the message changed in place (same length: nothing moves)
#   insert-64k    a random 1 MiB file, and the same with 64 KiB of random bytes inserted in
#                 the middle
# Each patch is also measured after our transfer compression ('tillkit compress': 4096-byte
# chunks through the block codec), as the loader receives it.  Apply time is the mean of
# RUNS runs of 'tillkit patch apply' and of bspatch.  Every patch is applied and compared
# with the new file before it is counted.
set -euo pipefail
TILLKIT=$(readlink -f "${1:?usage: patch_bench.sh TILLKIT}")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-10}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for tool in bsdiff bspatch xdelta3; do
  command -v "$tool" >/dev/null || { echo "patch_bench: $tool is missing (./dev setup installs it)"; exit 1; }
done

# build_variant NAME SED-EXPRESSION: tillkit from a copy of the tree with one edit.
build_variant() {
  local name=$1 edit=$2 src=$WORK/src-$1
  mkdir -p "$src"
  (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src")
  [ -z "$edit" ] || sed -i "$edit" "$src/tools/tillkit/compress.cpp"
  cmake -S "$src" -B "$src/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DTILL_TESTS=OFF \
    >/dev/null
  cmake --build "$src/build" -j "${JOBS:-2}" --target tillkit >/dev/null
  cp "$src/build/bin/tillkit" "$WORK/tillkit-$name"
}

now_ns() { date +%s%N; }

# mean_ms COMMAND...: mean wall time of RUNS runs, in milliseconds.
mean_ms() {
  local start end
  start=$(now_ns)
  for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null; done
  end=$(now_ns)
  echo $(((end - start) / RUNS / 1000))e-3 | awk '{printf "%.1f", $1}'
}

packed() { "$TILLKIT" compress <"$1" | wc -c; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "building the tillkit variants (Release)..."
build_variant base ""
build_variant string 's/"cannot write to standard output"/"cannot write to the standard output"/'
build_variant const 's/"cannot write to standard output"/"cannot write to standard OUTPUT"/'
cmp -s "$WORK/tillkit-base" "$WORK/tillkit-string" && { echo "variant 'string' did not change"; exit 1; }
cmp -s "$WORK/tillkit-base" "$WORK/tillkit-const" && { echo "variant 'const' did not change"; exit 1; }

head -c 1048576 /dev/urandom >"$WORK/rand-old"
head -c 65536 /dev/urandom >"$WORK/insert"
{ head -c 524288 "$WORK/rand-old"; cat "$WORK/insert"; tail -c 524288 "$WORK/rand-old"; } >"$WORK/rand-new"

printf '\n%-13s %9s | %9s %9s %9s | %9s %9s %9s | %7s %7s | %9s %9s\n' \
  pair "new" ours bsdiff xdelta3 "ours.z" "bsdiff.z" "xdelta.z" "ours/bs" "ours.z/bs" \
  "apply ms" "bspatch"
summary=()
for pair in build-string:tillkit-base:tillkit-string build-const:tillkit-base:tillkit-const \
  insert-64k:rand-old:rand-new; do
  IFS=: read -r name old new <<<"$pair"
  old=$WORK/$old new=$WORK/$new p=$WORK/$name
  "$TILLKIT" patch make "$old" "$new" "$p.updf"
  bsdiff "$old" "$new" "$p.bsdiff"
  xdelta3 -9 -e -f -s "$old" "$new" "$p.xd3"
  "$TILLKIT" patch apply "$old" "$p.updf" "$p.out" >/dev/null
  cmp -s "$p.out" "$new" || { echo "$name: tillkit patch apply did not rebuild the new file"; exit 1; }
  bspatch "$old" "$p.bsout" "$p.bsdiff"
  cmp -s "$p.bsout" "$new" || { echo "$name: bspatch did not rebuild the new file"; exit 1; }
  ours=$(stat -c %s "$p.updf") bs=$(stat -c %s "$p.bsdiff") xd=$(stat -c %s "$p.xd3")
  ours_z=$(packed "$p.updf") bs_z=$(packed "$p.bsdiff") xd_z=$(packed "$p.xd3")
  t_ours=$(mean_ms "$TILLKIT" patch apply "$old" "$p.updf" "$p.out")
  t_bs=$(mean_ms bspatch "$old" "$p.bsout" "$p.bsdiff")
  printf '%-13s %9d | %9d %9d %9d | %9d %9d %9d | %7s %7s | %9s %9s\n' "$name" \
    "$(stat -c %s "$new")" "$ours" "$bs" "$xd" "$ours_z" "$bs_z" "$xd_z" \
    "$(ratio "$ours" "$bs")" "$(ratio "$ours_z" "$bs")" "$t_ours" "$t_bs"
  summary+=("$name: ours/bsdiff $(ratio "$ours" "$bs") (after transfer compression $(ratio "$ours_z" "$bs")), apply time ours/bspatch $(ratio "$t_ours" "$t_bs")")
done
echo
echo "sizes in bytes; .z = after 'tillkit compress'; ours/bs = our patch / bsdiff's (goal: <= 1)"
printf '%s\n' "${summary[@]}"
