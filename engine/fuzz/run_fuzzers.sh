#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own and runs each for a bounded
# time, starting from the seed inputs kept beside this script.
# Usage: run_fuzzers.sh <source root> <fuzz build folder> <seconds per target>
set -euo pipefail
src=$1
out=$2
seconds=$3
here=$(cd "$(dirname "$0")" && pwd)

cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DZELK_FUZZ=ON -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_APP=OFF -DZELK_BUILD_UPDATER=OFF >/dev/null
cmake --build "$out" -j 2 --target zelk_fuzz_packet zelk_fuzz_config zelk_fuzz_link

for target in packet config link; do
  work="$out/corpus/$target"
  mkdir -p "$work"
  dict=()
  [[ -f "$here/$target.dict" ]] && dict=(-dict="$here/$target.dict")
  echo "== $target: ${seconds}s"
  "$out/bin/zelk_fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${dict[@]}" "$work" "$here/corpus/$target"
done
