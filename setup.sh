#!/usr/bin/env bash
# Sets up a Debian machine for vexa6, builds it, and runs the demo or the
# whole test suite.
#
#   ./setup.sh demo    install what is missing, build the console alone
#                      (into build-demo/), run the main job
#   ./setup.sh test    install what is missing, build, run the test suite
#                      three times: plain, with AddressSanitizer and
#                      UndefinedBehaviorSanitizer, and with ThreadSanitizer;
#                      then the Python suite on the plain and the ASan build
#
#                    and a short run of every fuzz target (fuzz/run.sh)
#
# Build trees go to build-demo/, build/, build-asan/, build-tsan/ and
# build-fuzz/ beside this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)

# What the demo needs (the console's shell links libedit, its panel
# cpp-httplib); the test suite needs the rest as well (librsvg2-bin renders
# the plots it draws, the Python packages build and test the module,
# chromium with its driver and selenium run the front panel's page in a
# real browser).
demo_packages=(build-essential cmake pkg-config libsqlite3-dev libedit-dev libcpp-httplib-dev)
test_packages=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
               librsvg2-bin python3-dev pybind11-dev python3-numpy python3-pytest
               chromium chromium-driver python3-selenium)

# The Python module is built for, and tested with, Debian's own Python: the
# one its python3-numpy and python3-pytest belong to, whatever python3 comes
# first on the PATH.
python=/usr/bin/python3

install_missing() {  # packages...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "missing packages: ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
      exit 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_build() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  echo "== building $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA6_WERROR=ON -DVEXA6_BUILD_TESTS=ON \
    -DPython3_EXECUTABLE="$python" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

passed=0
failed=0
run_suite() {  # dir, label
  local dir=$1 label=$2 log
  echo "== test suite: $label"
  log=$(mktemp)
  local rc=0
  local launcher=()
  # ThreadSanitizer wants a fixed memory layout on kernels with wide address
  # randomisation; setarch gives it where the container lets us.
  if [ "$label" = "ThreadSanitizer" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    launcher=(setarch "$(uname -m)" -R)
  fi
  (cd "$dir" && "${launcher[@]}" ctest -j "$jobs" --output-on-failure) 2>&1 | tee "$log" || rc=1
  local total bad
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -n 1)
  bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$total" ]; then total=0; bad=1; rc=1; fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  return $rc
}

# The Python suite (python/tests) over the module of a build tree. Under
# the sanitizers the interpreter itself is not instrumented: the ASan build
# runs with the runtimes preloaded and leak detection off (the interpreter
# keeps its own objects to the end); ThreadSanitizer cannot follow the
# interpreter's lock, so the TSan build is not run from Python.
run_python() {  # dir, label, environment...
  local dir=$1 label=$2 log rc=0
  shift 2
  echo "== Python suite: $label"
  if [ ! -f "$dir/python/vexa6/__init__.py" ]; then
    echo "the Python module was not built in $dir"
    failed=$((failed + 1))
    return 1
  fi
  log=$(mktemp)
  (cd python/tests && env "$@" PYTHONPATH="$here/$dir/python" VEXA6_BUILD_DIR="$here/$dir" \
    "$python" -m pytest -q -p no:cacheprovider) 2>&1 | tee "$log" || rc=1
  local line ok bad
  line=$(grep -E '[0-9]+ (passed|failed|error)' "$log" | tail -n 1 || true)
  ok=$( (grep -oE '[0-9]+ passed' <<<"$line" || true) | awk '{n += $1} END {print n + 0}')
  bad=$( (grep -oE '[0-9]+ (failed|errors?)' <<<"$line" || true) | awk '{n += $1} END {print n + 0}')
  rm -f "$log"
  if [ -z "$line" ]; then bad=1; rc=1; fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  return $rc
}

# A short run of every fuzz target from its seed corpus (fuzz/run.sh works
# on copies, so that a run's findings do not pile up in the tree): a crash on
# a corpus input, or on a new one found quickly, fails the suite.
run_fuzz() {
  echo "== fuzz targets, 30 s each (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
  local log rc=0
  log=$(mktemp)
  fuzz/run.sh 30 | tee "$log" || rc=1
  passed=$((passed + $(grep -c ': no failure$' "$log" || true)))
  failed=$((failed + $(grep -c ': FAILED$' "$log" || true)))
  # A build that failed runs no target at all.
  if [ $rc -ne 0 ] && ! grep -q ': FAILED$' "$log"; then failed=$((failed + 1)); fi
  rm -f "$log"
  return $rc
}

mode=${1:-demo}
case "$mode" in
  demo)
    # Only the console and its library: no tests, no benchmarks, and a
    # newer compiler's new warning does not stop a user's first build
    # (the test build keeps -Werror).
    install_missing "${demo_packages[@]}"
    echo "== configuring build-demo"
    cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA6_WERROR=OFF \
      -DVEXA6_BUILD_TESTS=OFF -DVEXA6_BUILD_BENCH=OFF -DVEXA6_BUILD_FUZZ=OFF -DVEXA6_BUILD_PYTHON=OFF \
      >/dev/null
    echo "== building vexa (the percentages are the build's progress)"
    cmake --build build-demo -j "$jobs" --target vexa
    echo "== vexa demo"
    exec ./build-demo/tools/vexa demo
    ;;
  test)
    install_missing "${demo_packages[@]}" "${test_packages[@]}"
    status=0
    configure_build build
    run_suite build "plain" || status=1
    configure_build build-asan -DVEXA6_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_suite build-asan "AddressSanitizer + UndefinedBehaviorSanitizer" || status=1
    configure_build build-tsan -DVEXA6_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      run_suite build-tsan "ThreadSanitizer" || status=1
    run_python build "plain" || status=1
    run_python build-asan "AddressSanitizer + UndefinedBehaviorSanitizer" \
      LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 || status=1
    run_fuzz || status=1
    echo
    echo "suite: $passed passed, $failed failed"
    exit $status
    ;;
  *)
    echo "usage: ./setup.sh demo|test" >&2
    exit 2
    ;;
esac
