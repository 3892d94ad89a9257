#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a while.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS is the time of each target (default 60). A TARGET is named as its
# corpus folder, fuzz/corpus/TARGET (simulator, addinfo, ...); all of them
# when none is given. The targets are built in build-fuzz/ with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, as the README says. Each
# runs with FUZZ_WORKERS processes (default 4, fewer on a smaller machine) on
# a scratch copy of its corpus, so that what a run finds never piles up in the
# tree. Then one line per target: executions, the coverage of the corpus the
# run grew, and every failing input, minimised and kept with its log under
# build-fuzz/findings/TARGET/. Exit status 1 when a target failed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

seconds=${1:-60}
[ $# -gt 0 ] && shift
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for t in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$t" ]; then
    echo "fuzz/run.sh: no target '$t' (the targets: $(cd fuzz/corpus && echo *))" >&2
    exit 2
  fi
done

cores=$(nproc 2>/dev/null || echo 2)
workers=${FUZZ_WORKERS:-$((cores < 4 ? cores : 4))}

# Two runs started at once share the build tree: one builds at a time.
mkdir -p build-fuzz
(
  flock 9
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA6_WERROR=ON \
    -DVEXA6_BUILD_FUZZ=ON -DVEXA6_BUILD_TESTS=OFF -DVEXA6_SANITIZE=address,undefined >/dev/null
  cmake --build build-fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}" \
    --target "${targets[@]/#/fuzz_}" >/dev/null
) 9>build-fuzz/.lock

status=0
for t in "${targets[@]}"; do
  fuzzer="$here/build-fuzz/fuzz/fuzz_$t"
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t" "$work/corpus"
  mkdir "$work/artifacts"
  started=$SECONDS
  # Each worker leaves its log as fuzz-N.log in the working folder.
  (cd "$work" && "$fuzzer" -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
     -print_final_stats=1 -artifact_prefix="$work/artifacts/" corpus >run.log 2>&1) || true
  elapsed=$((SECONDS - started))

  runs=$(cat "$work"/fuzz-*.log 2>/dev/null |
         sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' | awk '{s += $1} END {print s + 0}' || true)
  # The coverage of the grown corpus as a whole, read back in one pass.
  coverage=$(cd "$work" && "$fuzzer" -runs=0 -artifact_prefix="$work/artifacts/" corpus 2>&1 |
             sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov \1 ft \2 corp \3/p' |
             tail -n 1 || true)
  line="fuzz_$t: $runs runs in $elapsed s ($workers workers), ${coverage:-coverage unknown}"

  failures=()
  for artifact in "$work"/artifacts/{crash,leak,timeout,oom}-*; do
    [ -e "$artifact" ] && failures+=("$artifact")
  done
  if [ ${#failures[@]} -eq 0 ]; then
    echo "$line: no failure"
  else
    status=1
    findings="$here/build-fuzz/findings/$t"
    mkdir -p "$findings"
    cat "$work"/fuzz-*.log > "$findings/fuzz.log" 2>/dev/null || true
    echo "$line: FAILED"
    for artifact in "${failures[@]}"; do
      name=$(basename "$artifact")
      kept="$findings/$name"
      "$fuzzer" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$kept" "$artifact" \
        >"$findings/$name.minimise.log" 2>&1 || true
      [ -s "$kept" ] || cp "$artifact" "$kept"
      what=$("$fuzzer" "$kept" 2>&1 | grep -m 1 '^SUMMARY:' || true)
      echo "  $kept ($(wc -c <"$kept") bytes)${what:+: $what}"
    done
    echo "  logs: $findings/fuzz.log"
  fi
  rm -rf "$work"
done
exit $status
