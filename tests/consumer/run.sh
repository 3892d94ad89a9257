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
  objdump -p "$so" | grep 'SONAME *libvexa6\.so\.[0-9]' >/dev/null || { echo "no SONAME on $so"; exit 1; }
fi
# Every installed header compiles on its own (twice over, for its include
# guard), with nothing but the install tree: none leans on one not installed,
# and none needs more than C++17.
include=$work/prefix/include
while IFS= read -r header; do
  name=${header#"$include"/}
  printf '#include <%s>\n#include <%s>\n' "$name" "$name" |
    c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$include" -x c++ - ||
    { echo "installed header $name does not compile on its own as C++17"; exit 1; }
done < <(find "$include" -name '*.h' | sort)
# The plain functions' header is C.
for std in c99 c11; do
  printf '#include <vexa6/exports.h>\n#include <vexa6/exports.h>\n' |
    cc -std=$std -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include" -x c - ||
    { echo "vexa6/exports.h does not compile as $std"; exit 1; }
done
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" LD_LIBRARY_PATH="$lib" "$work/cmake/consumer"
export PKG_CONFIG_PATH="$lib/pkgconfig"
# The pkg-config file leaves the language standard to the program.
if pkg-config --cflags vexa6 | grep -- '-std=' >/dev/null; then
  echo "the pkg-config file sets a language standard: $(pkg-config --cflags vexa6)"; exit 1
fi
# shellcheck disable=SC2046
c++ "$src/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs vexa6)
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" LD_LIBRARY_PATH="$lib" "$work/pc-consumer"
# A C program links the library and calls the plain functions.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$src/main.c" -o "$work/c-consumer" $(pkg-config --cflags --libs vexa6)
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" "$work/prefix/bin/vexa" sim add 3 322 >/dev/null
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" LD_LIBRARY_PATH="$lib" "$work/c-consumer"

# The README's CMake lines build its first example against the installed tree.
readme=$src/../../README.md
mkdir "$work/readme"
{
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(readme CXX)\nadd_executable(myapp main.cpp)\n'
  sed -n '/^```cmake$/,/^```$/p' "$readme" | sed '1d;$d'
} >"$work/readme/CMakeLists.txt"
# (Readers here read their whole input: one that quit early would kill its
# writer with SIGPIPE, which pipefail makes a failure now and then.)
awk '/^```cpp$/ && !done { on = 1; next } on && /^```$/ { on = 0; done = 1 } on' "$readme" \
  >"$work/readme/main.cpp"
grep -q 'target_link_libraries(myapp' "$work/readme/CMakeLists.txt" || { echo "README: no cmake block"; exit 1; }
cmake -S "$work/readme" -B "$work/readme/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/readme/build" >/dev/null
VEXA_DRIVER=/nonexistent VEXA_REGISTRY="$work/reg.db" LD_LIBRARY_PATH="$lib" "$work/readme/build/myapp" |
  grep '^slot 3: id 322' >/dev/null || { echo "the README's first example, built with its CMake lines, fails"; exit 1; }

# The installed console finds its library with no help, wherever the tree
# is moved: its RUNPATH is relative to its own place.
objdump -p "$work/prefix/bin/vexa" | grep 'RUNPATH *\$ORIGIN/' >/dev/null ||
  { echo "the installed vexa has no RUNPATH relative to itself"; objdump -p "$work/prefix/bin/vexa" | grep -E 'R(UN)?PATH'; exit 1; }
mv "$work/prefix" "$work/moved"
env -u LD_LIBRARY_PATH "$work/moved/bin/vexa" --version | grep '^vexa ' >/dev/null ||
  { echo "the installed vexa does not run from a moved tree"; exit 1; }
# Its manual page and bash completion are installed, and name every command
# that vexa --help lists.
man=$work/moved/share/man/man1/vexa.1
completion=$work/moved/share/bash-completion/completions/vexa
[ -f "$man" ] || { echo "no manual page at share/man/man1/vexa.1"; exit 1; }
[ -f "$completion" ] || { echo "no bash completion at share/bash-completion/completions/vexa"; exit 1; }
# And the page that vexa panel serves, where the moved program looks for it.
for page in index.html panel.js panel.css; do
  [ -f "$work/moved/share/vexa6/panel/$page" ] || { echo "no share/vexa6/panel/$page"; exit 1; }
done
commands=$("$work/moved/bin/vexa" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' | sort -u)
for command in $commands; do
  grep -q "^\.B[IR]* \"\?$command\b" "$man" || { echo "the manual page lacks '$command'"; exit 1; }
done
completed() {  # the words completed after "vexa WORDS..."
  bash -c 'source "$1"; shift; COMP_WORDS=(vexa "$@"); COMP_CWORD=$#; _vexa; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
for command in $commands; do
  completed "${command:0:2}" | grep -x "$command" >/dev/null || { echo "completion lacks '$command'"; exit 1; }
done
# And every option that the usage texts name, the commands' own among them.
options=$( { "$work/moved/bin/vexa" --help
             for command in $commands; do "$work/moved/bin/vexa" help "$command"; done; } |
           grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
for option in $options; do
  grep -qF -- "${option//-/\\-}" "$man" || { echo "the manual page lacks '$option'"; exit 1; }
  grep -qE -- "(^|[ \"])$option([ \"]|$)" "$completion" || { echo "completion lacks '$option'"; exit 1; }
done
[ "$(completed plot 7 --k)" = "--kind" ] || { echo "completion of plot options: $(completed plot 7 --k)"; exit 1; }
[ "$(completed stream 2)" = "$(printf '2\n20\n21\n22\n23\n24\n25\n26')" ] ||
  { echo "completion of slots: $(completed stream 2)"; exit 1; }
echo "installed tree: console, manual page, completion and C header work"
