#!/usr/bin/env bash
# vexa plot run as a user runs it: one live plot of each family, its SVG's
# structure checked and rendered; saved data read back; what plot refuses.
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
count() { grep -oE -- "$2" "$1" | wc -l; }
# name, file, minimum number of matches, pattern (grep -o, one per match)
has() {
  local n
  n=$(count "$2" "$4")
  if [ "$n" -ge "$3" ]; then passed=$((passed + 1)); else fail "$1: $n of /$4/ in $2, wanted $3"; fi
}

"$vexa" sim apply - >/dev/null <<'LAYOUT'
7 323
8 351
9 285
10 366
11 322
LAYOUT

# slot, kind, x-axis label, peaks at least, panels
families=(
  "7 osa wavelength.\(nm\) 3 1"
  "8 mwm sample.number 4 1"
  "9 pmd motor.position 0 1"
  "10 fpm time.\(s\) 0 4"
)
for row in "${families[@]}"; do
  read -r slot kind xlabel peaks panels <<<"$row"
  svg="$work/$kind.svg"
  check "plot $kind"           0 "^$svg: " "$vexa" plot "$slot" --out "$svg" --save "$work/$kind.raw"
  has "$kind panels"           "$svg" "$panels" '<g class="panel">'
  has "$kind x axis"           "$svg" "$panels" '<g class="axis x">'
  has "$kind y axis"           "$svg" "$panels" '<g class="axis y">'
  has "$kind x label"          "$svg" 1 "class=\"label\"[^>]*>$xlabel"
  has "$kind series"           "$svg" "$panels" '<g class="series"'
  has "$kind curves"           "$svg" "$panels" '<poly(line|gon) [^>]*points="[0-9]'
  has "$kind module"           "$svg" 1 "slot $slot, module ID [0-9]+ \([a-zA-Z -]+\), serial number SIM"
  has "$kind date"             "$svg" 1 'acquired 20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:]{8} [+-][0-9]{4}'
  has "$kind settings"         "$svg" 1 'settings: [^<]*[0-9]'
  has "$kind peaks"            "$svg" "$peaks" '<g class="peak">'
  has "$kind peak labels"      "$svg" "$peaks" 'class="peak-label"[^>]*>[0-9]+: [^<]*[0-9]'
  if command -v rsvg-convert >/dev/null; then
    check "render $kind"       0 "" rsvg-convert -o "$work/$kind.png" "$svg"
    check "render $kind png"   0 "PNG" head -c 4 "$work/$kind.png"
  fi
  # Saved data is read back as it was plotted, its kind from its first line.
  check "plot --in $kind"      0 "" "$vexa" plot --in "$work/$kind.raw" --out "$work/$kind-in.svg"
  has "$kind --in module"      "$work/$kind-in.svg" 1 "slot $slot, module ID"
  has "$kind --in same"        "$work/$kind-in.svg" "$panels" '<g class="series"'
  tail -n +2 "$work/$kind.raw" >"$work/$kind.bare"
done
# The MWM packet has four peaks, no more.
n=$(count "$work/mwm.svg" '<g class="peak">')
if [ "$n" -eq 4 ]; then passed=$((passed + 1)); else fail "mwm four peaks: $n"; fi
# FPM: 4096 readings a channel draw as a min/max envelope, not 4096 points.
has "fpm envelope"             "$work/fpm.svg" 4 'class="envelope"'

# Bare bytes: the kind is told by the data, except a PMD scan's (any even
# number of bytes), which needs --kind.
check "bare osa"               0 "Spectrum analyser sweep" "$vexa" plot --in "$work/osa.bare" --out "$work/b.svg"
check "bare mwm"               0 "Multi-wavelength meter packet" "$vexa" plot --in "$work/mwm.bare" --out "$work/b.svg"
check "bare fpm"               0 "Fast power meter acquisition" "$vexa" plot --in "$work/fpm.bare" --out "$work/b.svg"
check "bare fpm reading axis"  0 "reading number" grep -o "reading number" "$work/b.svg"
check "bare pmd refused"       1 "pmd.bare: not a sweep, a measurement packet or an acquisition; give --kind" \
                                 "$vexa" plot --in "$work/pmd.bare" --out "$work/b.svg"
check "bare pmd --kind"        0 "PMD filtered scan" "$vexa" plot --in "$work/pmd.bare" --kind pmd --out "$work/b.svg"
check "bare module unknown"    0 "module unknown" grep -o "module unknown" "$work/b.svg"

printf 'VEXA-PLOT 1\tkind=osa\n' >"$work/cut.raw"
printf 'VEXA-PLOT 1\tkind=xyz\n12' >"$work/xyz.raw"
printf 'VEXA-PLOT 1\tnoequals\n12' >"$work/field.raw"
printf '\x01\x02\x03' >"$work/junk.raw"
# name, status, message, arguments
refusals=(
  "png out|1|'$work/x.png': plot writes SVG only|plot 7 --out $work/x.png"
  "no extension|1|plot writes SVG only|plot 7 --out $work/x"
  "no out|1|plot needs --out FILE.svg|plot 7"
  "no source|1|plot needs a SLOT or --in FILE|plot --out $work/x.svg"
  "bad kind|1|bad kind 'tiff'|plot --in $work/osa.raw --kind tiff --out $work/x.svg"
  "kind differs|1|osa.raw: holds osa data, not mwm|plot --in $work/osa.raw --kind mwm --out $work/x.svg"
  "kind vs module|1|--kind does not match the module in slot 7|plot 7 --kind fpm --out $work/x.svg"
  "nothing to plot|1|module ID 322 has nothing to plot|plot 11 --out $work/x.svg"
  "empty slot|1|no module in slot 20|plot 20 --out $work/x.svg"
  "save with in|1|--save goes with a live module|plot --in $work/osa.raw --save $work/y --out $work/x.svg"
  "missing in|1|cannot read|plot --in $work/none --out $work/x.svg"
  "cut saved|1|cut.raw: not a sweep|plot --in $work/cut.raw --out $work/x.svg"
  "saved no kind|1|xyz.raw: its first line names no kind|plot --in $work/xyz.raw --out $work/x.svg"
  "saved bad field|1|field.raw: bad field 'noequals'|plot --in $work/field.raw --out $work/x.svg"
  "junk|1|junk.raw: not a sweep|plot --in $work/junk.raw --out $work/x.svg"
  "junk as mwm|1|junk.raw: not a measurement packet|plot --in $work/junk.raw --kind mwm --out $work/x.svg"
  "unwritable out|1|cannot write|plot --in $work/osa.raw --out $work/nofolder/x.svg"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name status message args <<<"$row"
  # shellcheck disable=SC2086
  check "$name" "$status" "$message" "$vexa" $args
done
mkdir -p "$work/open/vexa6" && chmod 777 "$work/open/vexa6"
check "runtime folder unusable" 1 "slot 7: no message window can be made: $work/open/vexa6 is open to other users" \
                                 env XDG_RUNTIME_DIR="$work/open" "$vexa" plot 7 --out "$work/x.svg"
[ -e "$work/x.png" ] && fail "png out: a file was written"

echo "vexa plot: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
