#!/usr/bin/env bash
# Cross-builds zelk_engine.dll with MinGW-w64 in a build folder of its own (the Win32 halves of
# the platform layer included) and checks that its export table holds exactly the listed exports.
# Usage: windows_dll.sh <source root> <build folder> [--built]
#   --built: the folder holds a Windows build already (scripts/build-windows); check its library
set -euo pipefail
src=$1
out=$2

if [[ "${3:-}" != --built ]]; then
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DZELK_WERROR=ON \
    -DZELK_BUILD_TESTS=OFF -DZELK_WINDOWS_HALVES=ON -DZELK_BUILD_UPDATER=OFF >/dev/null
  cmake --build "$out" -j 2 --target zelk_engine
fi

found=$(x86_64-w64-mingw32-objdump -p "$out/bin/zelk_engine.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[ *[0-9]+\]/ {print $3}' | sort)
expected=$(grep '^zelk_' "$src/engine/src/ffi/exports.txt" | sort)
if [[ "$found" != "$expected" ]]; then
  echo "export table differs:"
  diff <(echo "$expected") <(echo "$found") || true
  exit 1
fi
echo "$(echo "$found" | wc -l) exports, as listed"
