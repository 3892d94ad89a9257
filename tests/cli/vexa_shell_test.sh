#!/usr/bin/env bash
# The vexa console's session commands run as a user runs them: the shell
# with a script on its standard input, several frames in one command,
# watch, stream with its set-up frames and captures, waits that end. Each
# case checks the exit status and, apart, the standard output and the error
# output.
set -u
vexa=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VEXA_REGISTRY="$work/registry.db"
export VEXA_DRIVER="$work/no-driver"
export XDG_RUNTIME_DIR="$work/run"
export HOME="$work/home"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$HOME"

passed=0
failed=0
# name, expected status, pattern on the standard output, pattern on the
# error output ("" for either: not checked; "^$": empty), command...
check() {
  local name=$1 want=$2 outPattern=$3 errPattern=$4
  shift 4
  local status
  "$@" >"$work/out" 2>"$work/err"
  status=$?
  local why=""
  [ "$status" -ne "$want" ] && why="status $status, wanted $want"
  if [ -z "$why" ] && [ -n "$outPattern" ] && ! grep -qE -- "$outPattern" "$work/out" &&
     ! { [ "$outPattern" = "^$" ] && [ ! -s "$work/out" ]; }; then
    why="standard output lacks /$outPattern/"
  fi
  if [ -z "$why" ] && [ -n "$errPattern" ] && ! grep -qE -- "$errPattern" "$work/err" &&
     ! { [ "$errPattern" = "^$" ] && [ ! -s "$work/err" ]; }; then
    why="error output lacks /$errPattern/"
  fi
  if [ -n "$why" ]; then
    echo "FAIL $name: $why"; head -20 "$work/out"; head -20 "$work/err"; failed=$((failed + 1)); return
  fi
  passed=$((passed + 1))
}
script() {  # the text of a script, one argument a line, to the shell
  printf '%s\n' "$@" >"$work/script.vx"
}

"$vexa" sim add 3 322 >/dev/null    # wavelength meter
"$vexa" sim add 6 56 >/dev/null     # attenuator
"$vexa" sim add 8 352 >/dev/null    # PMD support module
"$vexa" sim add 12 1 >/dev/null     # power meter
"$vexa" sim add 13 286 >/dev/null   # PDL meter
"$vexa" sim add 14 323 >/dev/null   # spectrum analyser
"$vexa" sim add 15 362 >/dev/null   # fast power meter
"$vexa" sim add 16 5 >/dev/null     # 4-channel power meter
"$vexa" sim add 17 351 >/dev/null   # multi-wavelength meter

# ---- shell ----
script "query 12 '>L00,1550<'" "query 12 '>?<'"
check "shell keeps state"     0 "channel 0, 1550 nm" "^$" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "slot 3" "query '>?<'" "slot"
check "shell current slot"    0 "^slot 3$" "" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
check "shell slot taken"      0 "frame >\?<" "" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "send 3 '>v<'" "send 9 '>v<'" "send 3 '>v<'"
check "shell stops at line"   1 "" "stopped at line 2: send 9 '>v<'" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
check "shell stops: one reply" 1 "" "" sh -c '"$0" shell <"$1" | grep -c "^reply" | grep -qx 1 && exit 1' "$vexa" "$work/script.vx"
check "shell keep going"      1 "" "line 2 failed" sh -c '"$0" shell --keep-going <"$1"' "$vexa" "$work/script.vx"
check "shell failed count"    1 "" "failed lines of the script: 1$" sh -c '"$0" shell --keep-going <"$1"' "$vexa" "$work/script.vx"
check "shell keep going all"  0 "" "" sh -c '"$0" shell --keep-going <"$1" | grep -c "^reply" | grep -qx 2' "$vexa" "$work/script.vx"
script "# a comment" "" "   " "help" "help query" "exit" "send 9 '>v<'"
check "shell help, exit"      0 "usage: vexa query SLOT FRAME" "^$" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "help reg" "help stream" "help slot"
check "shell help CMD"        0 "^  reg list KEY" "^$" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
check "shell help own help"   0 "^usage: vexa stream SLOT" "" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
check "shell help its words"  0 "'slot N' makes N" "" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "help frobnicate"
check "shell help unknown"    2 "" "no command 'frobnicate'" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "stream 3 --packets=2 --seconds=10"
check "shell --opt=value"     0 "" "^2 packets$" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "stream 3 --minutes 2"
check "shell usage error"     2 "" "unknown option '--minutes'" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "query 3 '>v<"
check "shell open quote"      1 "" "line 1: a ' without its end" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "frobnicate"
check "shell unknown command" 2 "" "unknown command 'frobnicate'" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "shell"
check "shell in shell"        1 "" "already in the shell" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "demo"
check "demo in shell"         1 "" "demo runs on its own" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "reg set 'SOFTWARE\\TARSEK\\ZR' Path /opt/zr" 'reg get SOFTWARE\TARSEK\ZR Path' "sim list"
check "shell reg and sim"     0 'Path = "/opt/zr"' "^$" sh -c '"$0" shell <"$1"' "$vexa" "$work/script.vx"
script "stream 3 --seconds 30" "send 3 '>v<'"
check "shell script Ctrl-C"   130 "" "interrupted at line 1" sh -c '"$0" shell <"$1" & sleep 2; kill -INT $!; wait $!' "$vexa" "$work/script.vx"
check "shell bad option"      2 "" "usage: vexa shell" "$vexa" shell --frobnicate
check "shell empty script"    0 "^$" "^$" sh -c '"$0" shell </dev/null' "$vexa"

# On a terminal (a pseudo-terminal, where python3 is at hand to drive one).
if command -v python3 >/dev/null; then
  check "shell on a terminal" 0 "" "" timeout 60 python3 "$(dirname "$0")/shell_terminal.py" "$vexa"
fi

# ---- send ----
check "send two frames"       0 "^frame >v<$" "^$" "$vexa" send 3 '>v<' 'hex:3E 76 3C'
check "send hex"              0 "29 5A 52 2D" "" "$vexa" send 3 'hex:3E763C'
check "send bad hex"          1 "^$" "'x' is not a hex digit" "$vexa" send 3 'hex:3Ex'
check "send bad second frame" 1 "^$" "bad frame 'v<'" "$vexa" send 3 '>v<' 'v<'
check "send no frame"         2 "" "usage: vexa send" "$vexa" send 3
check "send bad timeout"      1 "" "bad time 'soon'" "$vexa" send 3 '>v<' --timeout soon

# ---- query ----
check "query in order"        0 "1550 nm" "" "$vexa" query 12 '>L00,1550<' '>?<'
check "query times out"       1 "^$" "slot 6: no reply to >A-999< within 1 s" timeout 20 "$vexa" query 6 '>A-999<' --timeout 1s
check "query timeout ms"      1 "" "within 1 s" timeout 20 "$vexa" query 6 '>A-999<' --timeout 300ms
check "query bad timeout"     1 "" "bad time '0s'" "$vexa" query 6 '>?<' --timeout 0s
check "query empty slot"      1 "" "no module in slot 9" "$vexa" query 9 '>?<'

# ---- watch ----
check "watch"                 0 "^20[0-9-]+T[0-9:.]+Z  reading: 155[0-9.]+ nm" "^$" "$vexa" watch 3 '>?<' --every 100ms --count 2
check "watch counts"          0 "" "" sh -c '"$0" watch 3 ">?<" --every 50ms --count 3 | wc -l | grep -qx 3' "$vexa"
check "watch bad every"       1 "" "bad time 'often'" "$vexa" watch 3 '>?<' --every often
check "watch two frames"      2 "" "usage: vexa watch" "$vexa" watch 3 '>?<' '>v<'
check "watch two frames why"  2 "" "watch takes one FRAME" "$vexa" watch 3 '>?<' '>v<'
check "watch no frame"        2 "" "usage: vexa watch" "$vexa" watch 3
check "watch no value"        2 "" "a value must follow '--every'" "$vexa" watch 3 '>?<' --every
check "watch --opt=value"     0 "" "" sh -c '"$0" watch 3 ">?<" --every=50ms --count=2 | wc -l | grep -qx 2' "$vexa"

# ---- stream: set-up, footers, formats ----
check "stream footer"         0 "wavelength 155" "^3 packets$" "$vexa" stream 3 --packets 3
check "stream setup"          0 "" "setup >L00,1550<" "$vexa" stream 12 --setup '>L00,1550<' --packets 1
check "stream setup applies"  0 "^[0-9]+,12,1,reading,0,0,1550.0,[0-9.e+-]+$" "" "$vexa" stream 12 --setup '>L00,1550<' --packets 1 --format csv
check "stream csv numbers"    0 "^time_ms,slot,id,kind,channel,display_mode,wavelength_nm,reading_W$" "" "$vexa" stream 12 --packets 1 --format csv
check "stream json numbers"   0 '"reading_W":[0-9.e+-]+\}$' "" "$vexa" stream 12 --packets 1 --format json
check "stream time column"    0 "^[0-9]+,20[0-9-]+T[0-9:.]+Z,3,322," "" "$vexa" stream 3 --packets 1 --format csv --time
check "stream PMD support"    0 '"d1_position":10.0' "" "$vexa" stream 8 --seconds 3 --packets 1 --format json
check "stream PDL set up"     0 "^    DUT packet 1, last$" "" "$vexa" stream 13 --seconds 5 --packets 1 --setup '>P00,2<' '>M00,1<'
check "stream PDL csv"        0 "^[0-9]+,13,286,DUT,1,true,false,[0-9.e-]+,[0-9.e-]+,[0-9.e-]+," "" "$vexa" stream 13 --seconds 5 --packets 1 --setup '>P00,2<' '>M00,1<' --format csv
check "stream /dev/full"      1 "" "cannot write the output" sh -c '"$0" stream 3 --packets 1 >/dev/full' "$vexa"
check "send /dev/full"        1 "" "cannot write the output" sh -c '"$0" send 3 ">v<" >/dev/full' "$vexa"
check "stream setup empty"    1 "" "--setup needs at least one frame" "$vexa" stream 3 --setup --packets 1
check "stream setup bad"      1 "" "bad frame" "$vexa" stream 3 --setup 'v<'
check "stream start frame"    0 '"kind":"last block","channel":1' "" "$vexa" stream 15 --seconds 5 --setup '>S0,,,,160<' --start '>*2<' --format json
check "stream start bad"      1 "" "bad frame" "$vexa" stream 15 --start '*2<'
check "replay takes no start" 1 "" "takes no --setup, --start or --save" "$vexa" stream --replay "$work/none.cap" --start '>*2<'

# ---- stream --save and --replay ----
check "stream save"           0 "" "" "$vexa" stream 3 --packets 3 --save "$work/wave.cap"
check "capture format"        0 "^vexa-capture 1$" "" head -1 "$work/wave.cap"
check "capture module"        0 "^module 3 322$" "" sed -n 2p "$work/wave.cap"
"$vexa" stream 3 --packets 3 >"$work/live.txt" 2>/dev/null
check "replay text"           0 "wavelength 155" "3 takes" "$vexa" stream --replay "$work/wave.cap"
check "replay as saved"       0 "" "" sh -c 'test "$("$0" stream --replay "$1" 2>/dev/null | wc -l)" = 3' "$vexa" "$work/wave.cap"
check "replay json times"     0 '^\{"time_ms":[0-9]+,"slot":3,"id":322,"wavelength_nm"' "" "$vexa" stream --replay "$work/wave.cap" --format json
check "replay raw"            0 "" "" sh -c '"$0" stream --replay "$1" --format raw | grep -qa "^1556"' "$vexa" "$work/wave.cap"
check "replay other slot"     1 "" "a capture of slot 3, not 4" "$vexa" stream 4 --replay "$work/wave.cap"
check "replay with setup"     1 "" "takes no --setup" "$vexa" stream --replay "$work/wave.cap" --setup '>?<'
# A replay prints what the live stream printed, family by family.
for slot in 3 8 14 15 16 17; do
  "$vexa" stream $slot --seconds 4 --packets 2 --save "$work/s$slot.cap" >"$work/live$slot.txt" 2>/dev/null
  check "replay as live $slot" 0 "" "" sh -c '"$0" stream --replay "$1" 2>/dev/null | cmp -s - "$2" && test -s "$2"' \
                             "$vexa" "$work/s$slot.cap" "$work/live$slot.txt"
done
check "query save"            0 "" "" "$vexa" query 12 '>?<' '>v<' --save "$work/q.cap"
check "replay query"          0 "^frame >\?<" "2 takes" "$vexa" stream --replay "$work/q.cap"
check "replay query decoded"  0 "reading \(watts\), channel 0" "" "$vexa" stream --replay "$work/q.cap"
printf 'vexa-capture 2\nmodule 3 322\n' >"$work/v2.cap"
check "replay other version"  1 "" "v2.cap: line 1: capture format version 2; this vexa reads version 1" "$vexa" stream --replay "$work/v2.cap"
head -c 60 "$work/wave.cap" >"$work/cut.cap"
check "replay not capture"    1 "" "line 1: not a vexa capture" "$vexa" stream --replay /etc/hostname
check "replay missing"        1 "" "cannot read" "$vexa" stream --replay "$work/none.cap"
check "replay folder"         1 "" "is a folder" "$vexa" stream --replay "$work"
check "save unwritable"       1 "" "cannot write '$work/no/such.cap'" "$vexa" stream 3 --packets 1 --save "$work/no/such.cap"

# ---- what scripts parse: --json, and texts that cannot reach a terminal ----
json() {  # the command's output must be one JSON document (where a parser is at hand)
  command -v python3 >/dev/null || return 0
  "$@" | python3 -c 'import json,sys; json.load(sys.stdin)'
}
check "scan marks simulated"  0 "slot  3  id   322  wavelength meter .*\(simulated\)$" "" "$vexa" scan
check "scan driver path"      0 "^driver: not present \($work/no-driver\)$" "" "$vexa" scan
check "scan json"             0 '"driver":\{"path":"[^"]*no-driver","present":false\}' "" "$vexa" scan --json
check "scan json parses"      0 "" "" json "$vexa" scan --json
check "scan json module"      0 '\{"slot":3,"id":322,"family":"wavelength meter","kind":"simulated","version":256,"serial":"SIM03_0322"' "" "$vexa" scan --json
check "scan json settings"    0 "\"settings\":\\{\"path\":\"$work/registry.db\",\"missing\":false,\"error\":null\\}" "" "$vexa" scan --json
check "scan bad argument"     2 "" "usage" "$vexa" scan --xml
check "info json"             0 '^\{"slot":12,"id":1,"family":"power meter","kind":"simulated",.*"eeprom_hex":"[0-9A-F]{256}"\}$' "" "$vexa" info 12 --json
check "info json parses"      0 "" "" json "$vexa" info 12 --json
check "sim list json"         0 '^\[\{"slot":3,"id":322,"family":"wavelength meter"\},\{"slot":6,' "" "$vexa" sim list --json
check "sim add json refused"  1 "" "--json goes with sim list" "$vexa" sim add 4 1 --json
"$vexa" reg set 'SOFTWARE\TARSEK\ZR' Count --dword 42
"$vexa" reg set 'SOFTWARE\TARSEK\ZR' "$(printf 'bell\a')" "$(printf 'caf\xc3\xa9 \x1b[31m \xff')"
check "reg get json dword"    0 '^\{"name":"Count","type":"dword","value":42\}$' "" "$vexa" reg get 'SOFTWARE\TARSEK\ZR' Count --json
check "reg list json"         0 '"subkeys":\[\]\}$' "" "$vexa" reg list 'SOFTWARE\TARSEK\ZR' --json
check "reg list json parses"  0 "" "" json "$vexa" reg list 'SOFTWARE\TARSEK\ZR' --json
check "reg json escapes"      0 '"name":"bell\\u0007","type":"string","value":"café \\u001b\[31m \\u00ff"' "" "$vexa" reg list 'SOFTWARE\TARSEK\ZR' --json
check "reg text escapes"      0 '^bell\\x07 = "café \\x1B\[31m \\xFF"$' "" "$vexa" reg list 'SOFTWARE\TARSEK\ZR'
check "reg set json refused"  1 "" "--json goes with reg list and reg get" "$vexa" reg set K v x --json

# ---- the README's shell example, from the README's own text ----
readme=$(dirname "$0")/../../README.md
sed -n '/^    \$ cat setup.vx$/,/^    \$ vexa shell/p' "$readme" | sed -e '1d' -e '$d' -e 's/^    //' >"$work/setup.vx"
check "readme script found"   0 "^sim add 12 1$" "" cat "$work/setup.vx"
check "readme shell"          0 "^[0-9]+,12,1,reading,0,0,1550.0," "" sh -c 'cd "$1" && "$0" shell <setup.vx' "$vexa" "$work"
check "readme replay"         0 '"wavelength_nm":1550.0,"reading_W":' "" sh -c 'cd "$1" && "$0" stream --replay meter.cap --format json' "$vexa" "$work"

echo "vexa session commands: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
