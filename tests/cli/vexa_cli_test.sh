#!/usr/bin/env bash
# The vexa console run as a user runs it: arguments in, output and exit
# status checked.
set -u
vexa=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VEXA_REGISTRY="$work/registry.db"
export VEXA_DRIVER="$work/no-driver"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

passed=0
failed=0
check() {  # name, expected status, expected text (grep -E) or "", command...
  local name=$1 want=$2 pattern=$3
  shift 3
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: status $status, wanted $want"; echo "$out" | head -20; failed=$((failed + 1)); return
  fi
  if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: output lacks /$pattern/"; echo "$out" | head -20; failed=$((failed + 1)); return
  fi
  passed=$((passed + 1))
}

check "help"               0 "usage: vexa"                 "$vexa" --help
check "version"            0 "^vexa [0-9]+\.[0-9]+"         "$vexa" --version
check "no command"         2 "usage: vexa"                 "$vexa"
check "unknown command"    2 "unknown command 'frobnicate'" "$vexa" frobnicate
check "empty frame"        0 "modules found: 0"            "$vexa" scan
check "sim list empty"     0 "no simulated modules"        "$vexa" sim list
check "sim add"            0 "slot 3: module ID 322 \(wavelength meter\)" "$vexa" sim add 3 322
check "sim add unknown id" 0 "no interpreter"              "$vexa" sim add 5 2
check "sim add bad slot"   1 "bad slot '27'"               "$vexa" sim add 27 322
check "sim add neg slot"   1 "bad slot '-1'"               "$vexa" sim add -1 322
check "sim add bad id"     1 "bad module ID 'x'"           "$vexa" sim add 4 x
check "sim ai"             0 ""                            "$vexa" sim ai 322 'OK#00#41'
check "sim list"           0 "slot  3  id   322  wavelength meter" "$vexa" sim list
check "scan"               0 "slot  3  id   322  wavelength meter .*serial SIM03_0322" "$vexa" scan
check "scan /dev/null"     0 "^driver: not present \(/dev/null\)$" env VEXA_DRIVER=/dev/null "$vexa" scan
check "scan settings"      0 "^settings: $work/registry.db$" "$vexa" scan
check "scan runtime"       0 "^runtime folder: $work/run/vexa6$" "$vexa" scan
ln -s "$work/run" "$work/run-link"
check "scan runtime link"  0 "^runtime folder: /tmp/vexa6-$(id -u) \(XDG_RUNTIME_DIR: $work/run-link is a link\)" \
                             env XDG_RUNTIME_DIR="$work/run-link" "$vexa" scan
mkdir -p "$work/open/vexa6" && chmod 777 "$work/open/vexa6"
check "scan runtime open"  0 "^runtime folder: none, no window can be made \($work/open/vexa6 is open to other users \(mode 0777\)\)" \
                             env XDG_RUNTIME_DIR="$work/open" "$vexa" scan
check "stream runtime open" 1 "no message window can be made: $work/open/vexa6 is open to other users" \
                             env XDG_RUNTIME_DIR="$work/open" "$vexa" stream 3 --seconds 1
# A settings file planted as a link by another user is not followed.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  : >"$work/victim"
  ln -s "$work/victim" "$work/planted.db" && chown -h nobody "$work/planted.db"
  check "reg set planted"  1 "cannot use the settings: $work/planted.db is a link owned by another user: not followed" \
                             env VEXA_REGISTRY="$work/planted.db" "$vexa" reg set K v x
  check "scan planted"     0 "^settings: $work/planted.db \(cannot be used: .* is a link owned by another user" \
                             env VEXA_REGISTRY="$work/planted.db" "$vexa" scan
  check "victim untouched" 0 "^0$" stat -c %s "$work/victim"
fi
check "send version"       0 "text: \)ZR-8840 Wavelength Meter Simulator v.1.0" "$vexa" send 3 '>v<'
check "send hex"           0 "29 5A 52 2D"                 "$vexa" send 3 '>v<'
check "send bad frame"     1 "bad frame 'v<'"              "$vexa" send 3 'v<'
check "send bad slot"      1 "bad slot 'x'"                "$vexa" send x '>v<'
check "send empty slot"    1 "no module in slot 9"         "$vexa" send 9 '>v<'
check "fault none"         0 "^no faults$"                  "$vexa" sim fault
check "fault set"          0 "^slot 3: corrupt 0.5 7$"     "$vexa" sim fault 3 corrupt 0.5 7
check "fault list"         0 "^slot  3  corrupt 0.5 7$"    "$vexa" sim fault
check "fault bad text"     1 "bad fault text: 'drop' takes one number" "$vexa" sim fault 3 drop
check "fault kept"         0 "^slot 3: corrupt 0.5 7$"     "$vexa" sim fault 3
check "fault bad slot"     1 "bad slot '27'"               "$vexa" sim fault 27 refuse
check "fault unplug"       0 "^slot 3: unplug$"            "$vexa" sim fault 3 unplug
check "unplugged"          1 "no module in slot 3"         "$vexa" send 3 '>v<'
check "fault clear"        0 "^slot 3: no fault$"          "$vexa" sim fault 3 clear
check "plugged again"      0 "text: \)ZR-8840"             "$vexa" send 3 '>v<'
check "send no interp."    1 "module ID 2 has no interpreter" "$vexa" send 5 '>v<'
check "stream"             0 "wavelength 155[0-9]\.[0-9]{3} nm" "$vexa" stream 3 --seconds 2
check "stream bad seconds" 1 "bad number of seconds"       "$vexa" stream 3 --seconds 0
check "stream bad option"  2 "unknown option '--minutes'"  "$vexa" stream 3 --minutes 2
check "usage of one command" 0 "^0$" sh -c '"$0" stream 3 --minutes 2 2>&1 | grep -c "^  reg " || true' "$vexa"
check "usage shows command" 2 "^usage: vexa stream SLOT"   "$vexa" stream 3 --minutes 2
check "--opt=value"        0 "^2 packets"                  "$vexa" stream 3 --packets=2 --seconds=10
check "help CMD"           0 "^usage: vexa stream SLOT"    "$vexa" help stream
check "help CMD of usage"  0 "^  reg list KEY"             "$vexa" help reg
check "help CMD only"      0 "^0$" sh -c '"$0" help stream | grep -c "^  reg " || true' "$vexa"
check "help unknown CMD"   2 "no command 'frobnicate'"     "$vexa" help frobnicate
check "sim no subcommand"  2 "sim needs list, add, remove, ai or apply" "$vexa" sim
check "info no slot"       2 "info takes one SLOT"         "$vexa" info
check "send no frame"      2 "send takes a SLOT and at least one FRAME" "$vexa" send 3
check "plot bad argument"  2 "plot: unknown argument '7'"  "$vexa" plot 3 7 --out "$work/x.svg"
check "sim remove"         0 "slot 5: not simulated"       "$vexa" sim remove 5
check "sim remove bad"     1 "bad slot"                    "$vexa" sim remove 99
check "stream removed"     1 "no module in slot 5"         "$vexa" stream 5

check "reg set"            0 ""                            "$vexa" reg set 'SOFTWARE\TARSEK\ZR' Path /opt/zr
check "reg set dword"      0 ""                            "$vexa" reg set 'SOFTWARE\TARSEK\ZR' Count --dword 0x2a
check "reg get"            0 'path = "/opt/zr"'            "$vexa" reg get 'software\tarsek\zr' path
check "reg get dword"      0 "dword 0x0000002a \(42\)"     "$vexa" reg get 'SOFTWARE\TARSEK\ZR' Count
check "reg get missing"    1 "no value 'Nope'"             "$vexa" reg get 'SOFTWARE\TARSEK\ZR' Nope
check "reg list"           0 "\[SIMULATOR\]"               "$vexa" reg list 'SOFTWARE\TARSEK'
check "reg list missing"   1 "no key 'NOPE'"               "$vexa" reg list NOPE
check "reg export"         0 ""                            "$vexa" reg export 'SOFTWARE\TARSEK' "$work/bench.reg"
check "reg export file"    0 "^REGEDIT4"                   head -c 8 "$work/bench.reg"
check "reg export out"     0 '"ID003"=dword:00000142'      "$vexa" reg export
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK\\ZR]\r\n"Path"=dword:12345678901\r\n' > "$work/bad.reg"
check "reg import bad"     1 "bad.reg: line 4: dword: .*nothing was changed" "$vexa" reg import "$work/bad.reg"
check "reg import missing" 1 "cannot read"                 "$vexa" reg import "$work/none.reg"
# What import refuses to read, each with its reason and nothing changed; a
# FIFO without a writer must not hold the command up.
mkfifo "$work/fifo"
truncate -s 300M "$work/sparse.reg"
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\%s]\r\n' "$(seq -s '\' 20000)" > "$work/deep.reg"
check "reg import device"  1 "/dev/zero is a device, not a regular file .*nothing was changed" \
                             "$vexa" reg import /dev/zero
check "reg import FIFO"    1 "fifo is a FIFO, not a regular file .*nothing was changed" \
                             timeout 20 "$vexa" reg import "$work/fifo"
check "reg import folder"  1 "$work is a folder, not a regular file .*nothing was changed" \
                             "$vexa" reg import "$work"
check "reg import large"   1 "sparse.reg holds more than 256 MiB; nothing was changed" \
                             "$vexa" reg import "$work/sparse.reg"
check "reg import endless" 1 "the standard input holds more than 256 MiB; nothing was changed" \
                             sh -c '"$0" reg import - </dev/zero' "$vexa"
check "reg import deep"    1 "deep.reg: line 3: a key path goes at most 512 keys deep; nothing was changed" \
                             timeout 20 "$vexa" reg import "$work/deep.reg"
check "reg import stdin"   0 "" sh -c 'printf "REGEDIT4\n[HKEY_LOCAL_MACHINE\\IN]\n\"v\"=\"x\"\n" | "$0" reg import -' "$vexa"
check "reg after stdin"    0 'v = "x"'                     "$vexa" reg get IN v
# Memory running out ends in a message, not an abort. Builds whose runtime
# cannot start under a small address space (the sanitizers') skip it.
if (ulimit -v 200000 && "$vexa" --version) >/dev/null 2>&1; then
  check "reg import no memory" 1 "^vexa: out of memory$" \
                             sh -c 'ulimit -v 200000; head -c 150000000 /dev/zero | "$0" reg import -' "$vexa"
fi
check "reg delete key"     0 ""                            "$vexa" reg delete 'SOFTWARE\TARSEK'
check "reg import"         0 ""                            "$vexa" reg import "$work/bench.reg"
check "reg after import"   0 'Path = "/opt/zr"'            "$vexa" reg get 'SOFTWARE\TARSEK\ZR' Path
check "sim after import"   0 "slot  3  id   322"           "$vexa" sim list
check "reg delete value"   0 ""                            "$vexa" reg delete 'SOFTWARE\TARSEK\ZR' Count
check "reg delete again"   1 "nothing to delete"           "$vexa" reg delete 'SOFTWARE\TARSEK\ZR' Count
# Commands that only read never create a settings file.
for command in "reg list SOFTWARE" "reg get SOFTWARE x" "reg export" "reg export SOFTWARE -" \
               "reg delete SOFTWARE\\X" "sim list"; do
  # shellcheck disable=SC2086
  env VEXA_REGISTRY="$work/never.db" "$vexa" $command >"$work/never.out" 2>&1
  if [ -e "$work/never.db" ]; then echo "FAIL '$command' created the settings file"; failed=$((failed + 1)); rm -f "$work/never.db"*
  elif ! grep -q "no settings file at $work/never.db" "$work/never.out"; then echo "FAIL '$command': $(cat "$work/never.out")"; failed=$((failed + 1))
  else passed=$((passed + 1)); fi
done
# scan and info read through a scratch file that goes with them.
for command in "scan" "scan --json" "info 3"; do
  # shellcheck disable=SC2086
  env VEXA_REGISTRY="$work/never.db" "$vexa" $command >"$work/never.out" 2>&1
  if [ -e "$work/never.db" ]; then echo "FAIL '$command' created the settings file"; failed=$((failed + 1)); rm -f "$work/never.db"*
  elif [ "$command" != "info 3" ] && ! grep -qE "$work/never.db\"?[ ,(].*missing" "$work/never.out"; then echo "FAIL '$command': $(cat "$work/never.out")"; failed=$((failed + 1))
  else passed=$((passed + 1)); fi
done
check "sim list json, no file" 0 "^\[\]$" sh -c 'VEXA_REGISTRY="$1" "$0" sim list --json && test ! -e "$1"' \
                             "$vexa" "$work/never.db"
# Keys as users write them, and what would be misread.
printf 'REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\TOP]\r\n' >"$work/droptop.reg"
reg_cases=(
  "reg HKLM prefix|0||reg set HKLM\\TOP\\K v x"
  "reg full prefix|0|^v = \"x\"$|reg get HKEY_LOCAL_MACHINE\\TOP\\K v"
  "reg prefix any case|0|^\[K\]$|reg list hklm\\top"
  "reg no key HKLM|1|no key 'HKLM'|reg list HKLM\\HKLM"
  "reg root alone|1|'HKLM' is the root of the store; name a key below it|reg list HKLM"
  "reg slash|1|bad key 'TOP/K': key paths are separated by|reg set TOP/K v x"
  "reg empty part|1|bad key 'TOP..K': an empty key name|reg get TOP\\\\K v"
  "reg trailing|1|an empty key name|reg list TOP\\"
  "reg delete top|1|'TOP' is a top-level key holding 1 values; give --force|reg delete TOP"
  "reg top kept|0|^v = \"x\"$|reg get TOP\\K v"
  "reg import drop top|1|droptop.reg deletes the top-level key 'TOP' \(1 values in all\); give --force.*nothing was changed|reg import $work/droptop.reg"
  "reg top still kept|0|^v = \"x\"$|reg get TOP\\K v"
  "reg import --force|0|deleted 1 values|reg import $work/droptop.reg --force"
  "reg top gone|1|no key 'TOP'|reg list TOP"
  "reg set TOP again|0||reg set TOP\\K v x"
  "reg delete --force|0|deleted key 'TOP' and 1 values|reg delete TOP --force"
  "reg export lone file|0||reg export $work/default.reg"
  "reg export to -|0|^\[HKEY_LOCAL_MACHINE.SOFTWARE.TARSEK\]|reg export -"
  "reg export key -|0|^\[HKEY_LOCAL_MACHINE.SOFTWARE.TARSEK.ZR\]|reg export HKLM\\SOFTWARE\\TARSEK\\ZR -"
  "reg export lone key|0|^\[HKEY_LOCAL_MACHINE.SOFTWARE.TARSEK.ZR\]|reg export SOFTWARE\\TARSEK\\ZR"
  "reg export missing key|1|no key 'SOFTWARE.NOPE'|reg export SOFTWARE\\NOPE"
)
for row in "${reg_cases[@]}"; do
  IFS='|' read -r name status message args <<<"$row"
  # shellcheck disable=SC2086
  check "$name" "$status" "$message" "$vexa" $args
done
# Version 5.00: written as UTF-16 with its mark and CR LF, read back as the
# same UTF-8.
"$vexa" reg set 'SOFTWARE\TARSEK\U8' Text $'Instr\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80' >/dev/null
check "reg export --v5"    0 ""                            "$vexa" reg export --v5 'SOFTWARE\TARSEK\U8' "$work/v5.reg"
check "v5 mark and header" 0 "^fffe570069006e00$" sh -c 'head -c 8 "$0" | od -An -tx1 | tr -d " \n"; echo' "$work/v5.reg"
check "v5 CR LF"           0 "^0d000a00" sh -c 'tail -c 4 "$0" | od -An -tx1 | tr -d " \n"; echo' "$work/v5.reg"
check "reg v5 delete"      0 ""                            "$vexa" reg delete 'SOFTWARE\TARSEK\U8'
check "reg import v5"      0 ""                            "$vexa" reg import "$work/v5.reg"
check "v5 same UTF-8"      0 '^Text = "Instré € 😀"$' "$vexa" reg get 'SOFTWARE\TARSEK\U8' Text
"$vexa" reg set 'SOFTWARE\TARSEK\U8' Latin $'\xe9' >/dev/null
check "v5 not UTF-8"       1 "holds text that is not UTF-8.*without --v5" "$vexa" reg export --v5 'SOFTWARE\TARSEK\U8' -
"$vexa" reg delete 'SOFTWARE\TARSEK\U8' >/dev/null
check "reg export lone is a file" 0 '^\[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK\]' cat "$work/default.reg"

check "info"               0 "slot 3: simulated module, ID 322 \(wavelength meter\)" "$vexa" info 3
check "info eeprom"        0 "42 01 00 01 53 49 4D 30 33 5F 30 33 32 32" "$vexa" info 3
check "info empty slot"    1 "no module in slot 20"        "$vexa" info 20
check "stream packets"     0 "^2 packets"                  "$vexa" stream 3 --packets 2 --seconds 10
check "stream raw"         0 "^155[0-9]\.[0-9]{3} "        "$vexa" stream 3 --packets 1 --format raw
check "stream bad format"  1 "unknown format 'xml'"        "$vexa" stream 3 --format xml
check "stream json"        0 '^\{"time_ms":[0-9]+,"slot":3,"id":322,"wavelength_nm":155[0-9]\.[0-9]{3},"power":[0-9.]+,"status":"0x[0-9a-f]{8}"\}$' \
                                                           "$vexa" stream 3 --packets 1 --format json
check "stream csv"         0 "^time_ms,slot,id,wavelength_nm,power,status$" "$vexa" stream 3 --packets 1 --format csv
for command in sim info reg demo scan; do
  check "help $command"    0 "^  $command "                "$vexa" $command --help
done
for command in send query watch stream shell; do
  check "help $command"    0 "^usage: vexa $command "      "$vexa" $command --help
  check "help CMD $command" 0 "^usage: vexa $command "     "$vexa" help $command
done
printf '# the bench\n3 322 OK#00\n5 1\n\n 7 323\n' > "$work/bench.txt"
check "sim apply"          0 "3 simulated modules"         "$vexa" sim apply "$work/bench.txt"
check "sim apply layout"   0 "slot  7  id   323  spectrum analyser" "$vexa" sim list
printf '3 322\n4 x\n' > "$work/bad-bench.txt"
check "sim apply bad"      1 "line 2: bad module ID 'x' \(0 to 65535\); nothing was changed" "$vexa" sim apply "$work/bad-bench.txt"
check "sim apply kept"     0 "slot  5  id     1  power meter" "$vexa" sim list
check "sim apply FIFO"     1 "fifo is a FIFO, not a regular file .*nothing was changed" \
                             timeout 20 "$vexa" sim apply "$work/fifo"
check "sim apply folder"   1 "is a folder, not a regular file .*nothing was changed" "$vexa" sim apply "$work"
check "sim apply stdin"    0 "3 simulated modules" sh -c '"$0" sim apply - <"$1"' "$vexa" "$work/bench.txt"
# What sim would misread is refused, the frame left as it was.
printf '\xEF\xBB\xBF3 322 # the bench meter\n4 323 OK#00 # with information\n' >"$work/bom.txt"
: >"$work/empty.txt"
printf '# only a comment\n\n' >"$work/comments.txt"
printf '3 322 OK#4\n' >"$work/badinfo.txt"
printf '3 65858\n' >"$work/wideid.txt"
sim_cases=(
  "sim add wide id|1|bad module ID '65858' \(0 to 65535\)|sim add 4 65858"
  "sim add no interp. warns|0|warning: module ID 2 has no interpreter|sim add 6 2"
  "sim ai short escape|1|'#' at character 3 is not followed by two hexadecimal digits|sim ai 322 OK#4"
  "sim ai bad escape|1|'#' at character 1 is not followed|sim ai 322 #G0"
  "sim ai wide id|1|bad module ID '70000'|sim ai 70000 OK"
  "sim apply empty|1|empty.txt: no module line .*nothing was changed|sim apply $work/empty.txt"
  "sim apply comments only|1|comments.txt: no module line|sim apply $work/comments.txt"
  "sim apply bad info|1|badinfo.txt: line 1: '#' at character 3 .*nothing was changed|sim apply $work/badinfo.txt"
  "sim apply wide id|1|wideid.txt: line 1: bad module ID '65858' \(0 to 65535\)|sim apply $work/wideid.txt"
  "sim list unchanged|0|slot  7  id   323|sim list"
  "sim apply BOM, comments|0|2 simulated modules|sim apply $work/bom.txt"
  "sim apply info kept|0|additional information: OK|info 4"
)
for row in "${sim_cases[@]}"; do
  IFS='|' read -r name status message args <<<"$row"
  # shellcheck disable=SC2086
  check "$name" "$status" "$message" "$vexa" $args
done
"$vexa" sim apply "$work/bench.txt" >/dev/null

check "query text"         0 "text: \)ZR-8840"              "$vexa" query 3 '>v<'
check "query hex"          0 "wavelength"                  "$vexa" query 3 'hex:3E3F3C'
check "query bad hex"      1 "bad hex frame"               "$vexa" query 3 'hex:3G'
check "query empty slot"   1 "no module in slot 20"        "$vexa" query 20 '>v<'
check "plot osa"           0 ""                            "$vexa" plot 7 --out "$work/sweep.svg"
check "plot file"          0 "^<\?xml"                     head -c 5 "$work/sweep.svg"
check "plot no out"        1 ""                            "$vexa" plot 7
check "plot help"          0 "plot"                        "$vexa" plot --help

VEXA_TRACE="$work/io.trace" "$vexa" send 3 '>v<' >/dev/null
check "trace"              0 'CSimulMod::SendModuleCommand\(slot 3, frame ">v<"' "$vexa" trace "$work/io.trace"
check "trace not one"      1 "not a trace file"            "$vexa" trace "$work/bench.reg"
check "trace missing"      1 "cannot read"                 "$vexa" trace "$work/none"
check "trace no args"      2 "usage: vexa trace"           "$vexa" trace

# The README's worked example of a replayed recording, run from its own text:
# its first block writes the recording, the second runs on it, and every
# line its comments show must be in what the second printed.
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
example="$work/example"
mkdir "$example"
awk -v dir="$example" '/^A worked example: `vexa info 3`/ { on = 1 }
  on && /^```sh$/ { n++; inside = 1; next }
  inside && /^```$/ { inside = 0; if (n == 2) exit; next }
  inside { print > (dir "/block" n ".sh") }' "$readme"
run_example() {  # block
  (cd "$example" && PATH="$(cd "$(dirname "$vexa")" && pwd):$PATH" VEXA_REGISTRY="$example/r.db" \
     bash "$1" 2>&1)
}
run_example block1.sh >/dev/null
shown=$(run_example block2.sh | tr -s ' \n' '  ')
while IFS= read -r want; do
  if grep -qF -- "$want" <<<"$shown"; then passed=$((passed + 1));
  else echo "FAIL README replay example: output lacks '$want'"; echo "$shown" | head -c 2000; failed=$((failed + 1)); fi
done < <(sed -n 's/^#   //p' "$example/block2.sh" | grep -vF '...' | tr -s ' ')
check "README replay example records the same" 0 "^$" \
  bash -c "diff <(sed 1d '$example/bug.rec' | cut -d' ' -f3-) <(sed 1d '$example/again.rec' | cut -d' ' -f3-)"
check "replay of a foreign file" 1 "VEXA_REPLAY: .*not a recording of driver exchanges" \
  env VEXA_REPLAY="$work/bench.reg" VEXA_REGISTRY="$example/r.db" "$vexa" info 3
check "trace of a recording" 0 '\[T1\] GetModuleID\(slot 3\) -> ok: id 322' "$vexa" trace "$example/bug.rec"

# The demo keeps to a scratch settings file of its own.
before=$(sha256sum "$VEXA_REGISTRY" | cut -d' ' -f1)
check "demo"               0 "wavelength [0-9.]+ nm  power" "$vexa" demo
after=$(sha256sum "$VEXA_REGISTRY" | cut -d' ' -f1)
if [ "$before" = "$after" ]; then passed=$((passed + 1)); else echo "FAIL demo touched the user's settings"; failed=$((failed + 1)); fi

# Ctrl-C during the demo: it stops, says so and removes its scratch folder.
"$vexa" demo >"$work/demo.out" 2>&1 &
demo=$!
for _ in $(seq 100); do grep -q "^== slot" "$work/demo.out" && break; sleep 0.1; done
kill -INT "$demo"
wait "$demo"
demo_status=$?
scratch=$(sed -n 's/^== a simulated frame (settings in \(.*\)\/registry.db)$/\1/p' "$work/demo.out")
check "demo interrupted"   0 "^== interrupted; the scratch settings are removed$" cat "$work/demo.out"
check "demo interrupted status" 0 "^130$" echo "$demo_status"
check "demo guide"         0 "raw bytes in hexadecimal" cat "$work/demo.out"
if [ -n "$scratch" ] && [ ! -e "$scratch" ]; then passed=$((passed + 1)); else echo "FAIL demo left '$scratch'"; failed=$((failed + 1)); fi

echo "vexa console: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
