#!/usr/bin/env bash
# Runs one README example as a reader would after the README's set-up: no
# driver, a settings file of its own with a wavelength meter simulated in
# slot 3 (vexa sim add 3 322), and a runtime folder of its own.
set -eu
vexa=$1
example=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VEXA_REGISTRY="$work/registry.db"
export VEXA_DRIVER="$work/no-driver"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$vexa" sim add 3 322 >/dev/null
# An example that does not end is a fault of the README.
timeout 60 "$example"
