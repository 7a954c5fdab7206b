#!/usr/bin/env bash
# Server instructions, velk against ngtcp2, counted by valgrind's callgrind (deterministic, unlike
# CPU time on a shared machine). velk-loopback runs each server against the same ngtcp2 client in
# memory; only the server's entry points (`serve_datagram` and `serve_poll`, with everything they
# call; nothing named so is called from inside them) are collected, so the client and the simulated link cost nothing here.
#
# Prints instructions per MB echoed (bulk transfer at 0 % loss, the handshake's share taken out)
# and per handshake, with the ratios velk / ngtcp2. Never fails: without valgrind it says so.
#
#   bench/instructions.sh [BUILD_DIR]
#   INSTR_BYTES=16777216 INSTR_HANDSHAKES=20 bench/instructions.sh build
set -u

build=${1:-${BUILD:-build}}
bytes=${INSTR_BYTES:-8388608}
handshakes=${INSTR_HANDSHAKES:-20}
loopback="$build/bin/velk-loopback"

note() { echo "instructions: $*"; }

if ! command -v valgrind >/dev/null 2>&1; then
  note "valgrind is not installed; skipped"
  exit 0
fi
if [ ! -x "$loopback" ]; then
  note "$loopback is not built; skipped"
  exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/instructions.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Instructions collected inside the server's entry points for one run; empty when the run failed.
count() {
  local out="$tmp/callgrind.out" log="$tmp/run.log"
  rm -f "$out"
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
      --toggle-collect='velk_loopback::*Server::serve_*' \
      "$loopback" "$@" >"$log" 2>&1; then
    note "run failed: $loopback $*" >&2
    grep -E '^(ok|fail)' "$log" >&2
    return 0
  fi
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out"
}

declare -A per_handshake per_mb
for server in velk ngtcp2; do
  hs=$(count --scenario handshake --count "$handshakes" --seed 1 --server "$server")
  bulk=$(count --scenario bulk --bytes "$bytes" --loss 0 --seed 1 --server "$server")
  if [ -z "$hs" ] || [ -z "$bulk" ]; then
    per_handshake[$server]=""
    per_mb[$server]=""
    continue
  fi
  per_handshake[$server]=$(awk -v t="$hs" -v n="$handshakes" 'BEGIN { printf "%.0f", t / n }')
  per_mb[$server]=$(awk -v t="$bulk" -v h="${per_handshake[$server]}" -v b="$bytes" \
    'BEGIN { printf "%.0f", (t - h) / (b / 1e6) }')
done

ratio() {
  if [ -n "$1" ] && [ -n "$2" ] && [ "$2" != 0 ]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
  else echo "n/a"; fi
}

echo "server instructions (callgrind), velk vs ngtcp2, same ngtcp2 client; bulk $bytes bytes echoed at 0 % loss, $handshakes handshakes"
printf '%-26s %14s %14s %7s\n' "" velk ngtcp2 ratio
printf '%-26s %14s %14s %7s\n' "instructions per MB" "${per_mb[velk]:-failed}" "${per_mb[ngtcp2]:-failed}" \
  "$(ratio "${per_mb[velk]}" "${per_mb[ngtcp2]}")"
printf '%-26s %14s %14s %7s\n' "instructions per handshake" "${per_handshake[velk]:-failed}" \
  "${per_handshake[ngtcp2]:-failed}" "$(ratio "${per_handshake[velk]}" "${per_handshake[ngtcp2]}")"
