#!/bin/sh
# Runs every fuzz target of a libFuzzer build for a number of seconds, starting from its seed
# corpus (copied, so that the seeds stay small) and with its dictionary (fuzz/dict/<target>.dict)
# when it has one, and fails when any target reports a crash, a leak, a time-out or a sanitizer
# finding. Usage: fuzz/run.sh <build dir> <seconds> [targets...]
#
# The stateful targets drive a connection or tunnel through many steps, each input a script of
# them: they may use inputs up to 16 KiB from the start. libFuzzer otherwise lets the length it
# tries grow only slowly from the shortest seeds: in 600 s no input of quic_accept got past 119
# bytes, a few packets after the handshake.
set -u
stateful=" quic_accept server_connection masque_tunnel h2_request_path "
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz/work"
mkdir -p "$work"
# By default every target the build has, with a seed corpus or without one.
if [ $# -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && [ -f "$exe" ] || continue
    t=${exe##*/fuzz_}
    [ "$t" = make_seeds ] && continue
    set -- "$@" "$t"
  done
  [ $# -gt 0 ] || { echo "no fuzz targets in $build/fuzz"; exit 1; }
fi
failed=""
for t in "$@"; do
  exe="$build/fuzz/fuzz_$t"
  [ -x "$exe" ] || { echo "== $t: not built"; failed="$failed $t"; continue; }
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  log="$work/$t/log"
  # A target without a seed corpus starts from what earlier runs found, or from nothing.
  seeds="$here/corpus/$t"
  if [ -d "$seeds" ]; then
    echo "== $t ($seconds s)"
  else
    echo "== $t ($seconds s, no seed corpus)"
    seeds=""
  fi
  lengths="-max_len=4096"
  case "$stateful" in *" $t "*) lengths="-max_len=16384 -len_control=0" ;; esac
  dict=""
  [ -f "$here/dict/$t.dict" ] && dict="-dict=$here/dict/$t.dict"
  # shellcheck disable=SC2086 # without seeds or a dictionary the argument is left out
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 $lengths $dict -print_final_stats=1 \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" $seeds >"$log" 2>&1
  rc=$?
  # The last status line: executions, coverage, features, corpus.
  grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
  if [ $rc -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log"; then
    echo "!! $t failed (exit $rc), see $log"
    grep -E 'ERROR:|runtime error:|fuzz check failed|^    #[0-9]' "$log" | head -30
    ls "$work/$t/artifacts"
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzzing found problems in:$failed"
  exit 1
fi
echo "fuzzing: no findings"
