#!/bin/sh
# The lines of code a fuzz target's corpus reaches, with clang's source-based coverage: builds the
# target against its replay main in <build dir> (clang 16, -fprofile-instr-generate
# -fcoverage-mapping, no sanitizer), replays every input of the corpus directories once, and
# reports the lines of the given sources (files or directories) that ran. Usage:
#   fuzz/coverage.sh <build dir> <target> <corpus dir>... -- <source path>...
# e.g. fuzz/coverage.sh build-cov quic_accept build-fuzz/fuzz/work/quic_accept/corpus fuzz/corpus/quic_accept \
#        -- velk-proto/src/connection velk-proto/src/endpoint.cpp
set -eu
build=$1
target=$2
shift 2
corpora=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  corpora="$corpora $1"
  shift
done
[ $# -gt 0 ] && shift
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang-16 CXX=clang++-16 cmake -S "$(dirname "$0")/.." -B "$build" -G Ninja -DORV_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target "fuzz_$target" >/dev/null
out="$build/coverage/$target"
rm -rf "$out"
mkdir -p "$out"
# shellcheck disable=SC2086 # the corpus directories are separate arguments
LLVM_PROFILE_FILE="$out/replay.profraw" "$build/fuzz/fuzz_$target" $corpora 2>/dev/null | tail -1
llvm-profdata-16 merge -sparse "$out/replay.profraw" -o "$out/replay.profdata"
# shellcheck disable=SC2068 # the source paths are separate arguments
llvm-cov-16 report "$build/fuzz/fuzz_$target" -instr-profile="$out/replay.profdata" $@
