#!/bin/bash
# `systemd-analyze verify` on the unit in contrib/, its ExecStart pointed at the program under
# test (verify wants the binary to exist), after a check that the unit keeps any .env file away
# from the program. Exit 77 (skipped) where systemd-analyze is missing.
#
#   systemd_unit_test.sh UNIT PROGRAM
set -u
unit=$1 program=$2
# The README says the service applies no .env file: the program searches its working directory and
# each parent, so the unit must leave it at / and hide /.env.
if grep -q '^WorkingDirectory=' "$unit" || ! grep -qx 'InaccessiblePaths=-/.env' "$unit"; then
  echo "the unit lets the program apply a .env file: it sets WorkingDirectory= or does not hide /.env"
  exit 1
fi
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$unit")
sed "s|^ExecStart=/usr/local/bin/orvanta-sp|ExecStart=$program|" "$unit" >"$dir/$name"
grep -q "^ExecStart=$program\$" "$dir/$name" || { echo "the unit does not start /usr/local/bin/orvanta-sp"; exit 1; }
# Warnings count as failures: verify reports unknown or misspelt settings only as warnings.
out=$(systemd-analyze verify --man=no --generators=no "$dir/$name" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] && [ -z "$out" ]
