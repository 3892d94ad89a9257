# What the console's test scripts share: sourced after `vexa=...`.
#  - a scratch place of their own (settings file, runtime folder, no
#    driver), removed at the end;
#  - the tally (passed, failed, fail, finish);
#  - check: a command's status and its output (both streams together);
#  - check_rows: a table of "name|status|pattern|arguments" rows of vexa.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VEXA_REGISTRY="$work/registry.db"
export VEXA_DRIVER="$work/no-driver"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

passed=0
failed=0
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
check() {  # name, expected status, expected text (grep -E) or "", command...
  local name=$1 want=$2 pattern=$3
  shift 3
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    fail "$name: status $status, wanted $want"; echo "$out" | head -20; return
  fi
  if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then
    fail "$name: output lacks /$pattern/"; echo "$out" | head -20; return
  fi
  passed=$((passed + 1))
}
check_rows() {  # rows "name|status|pattern|vexa arguments"...
  local row name status message args
  for row in "$@"; do
    IFS='|' read -r name status message args <<<"$row"
    # shellcheck disable=SC2086
    check "$name" "$status" "$message" "$vexa" $args
  done
}
finish() {  # what the script tested
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
