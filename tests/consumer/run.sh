#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a
# consumer against it twice: through find_package and through pkg-config.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(ls -d "$work"/prefix/lib*/ | head -n 1)
# The shared library carries its SONAME.
so=$(ls "$lib"/libvexa6.so.* 2>/dev/null | head -n 1 || true)
if [ -n "$so" ]; then
  objdump -p "$so" | grep -q 'SONAME *libvexa6\.so\.[0-9]' || { echo "no SONAME on $so"; exit 1; }
fi
# Every installed header compiles on its own (twice over, for its include
# guard), with nothing but the install tree: none leans on one not installed.
include=$work/prefix/include
while IFS= read -r header; do
  name=${header#"$include"/}
  printf '#include <%s>\n#include <%s>\n' "$name" "$name" |
    c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$include" -x c++ - ||
    { echo "installed header $name does not compile on its own"; exit 1; }
done < <(find "$include" -name '*.h' | sort)
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" LD_LIBRARY_PATH="$lib" "$work/cmake/consumer"
export PKG_CONFIG_PATH="$lib/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 "$src/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs vexa6)
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" LD_LIBRARY_PATH="$lib" "$work/pc-consumer"
