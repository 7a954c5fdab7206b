#!/bin/bash
# `make run` with a `.env` file: the program starts with the certificate, key and PID file the
# file names, not with development ones of the Makefile's. Runs the Makefile from a scratch
# directory (its `.env` and `.dev/` stay there) against the build under test, which is up to date,
# so `make run` builds nothing.
#
#   make_run_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
make_pid=
cleanup() {
  [ -f "$work/from-dotenv.pid" ] && kill -TERM "$(cat "$work/from-dotenv.pid")" 2>/dev/null
  [ -n "$make_pid" ] && wait "$make_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- make run wrote:"
  cat "$work/run.out"
  exit 1
}

cd "$work" || exit 1
openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null &&
  openssl req -x509 -key k.pem -subj /CN=localhost -days 365 -out c.pem 2>/dev/null || { echo "openssl failed"; exit 1; }
cat >.env <<DOTENV
# what an operator keeps for development runs
ORVANTA_SP_CERT_PATH=$work/c.pem
export ORVANTA_SP_KEY_PATH="$work/k.pem"
ORVANTA_SP_PID_FILE='$work/from-dotenv.pid'
ORVANTA_SP_LISTEN=127.0.0.1:0
NO_COLOR=1
DOTENV

env -u ORVANTA_SP_CERT_PATH -u ORVANTA_SP_KEY_PATH -u ORVANTA_SP_PID_FILE -u ORVANTA_SP_PROXY_PUBLIC_ADDRESSES \
  make --no-print-directory -f "$src/Makefile" run BUILD="$build" JOBS=1 >run.out 2>&1 </dev/null &
make_pid=$!
for _ in $(seq 6000); do
  grep -q "Server started" run.out && break
  kill -0 "$make_pid" 2>/dev/null || fail "make run ended before the server started"
  sleep 0.01
done
grep -q "Server started" run.out || fail "no \"Server started\""
grep -q "option ORVANTA_SP_CERT_PATH cert=$work/c.pem\$" run.out || fail "the certificate is not the one .env names"
grep -q "option ORVANTA_SP_KEY_PATH key=$work/k.pem\$" run.out || fail "the key is not the one .env names"
grep -q "option ORVANTA_SP_PID_FILE pid_file=$work/from-dotenv.pid\$" run.out || fail "the PID file is not the one .env names"
# Unset everywhere, so the Makefile's development default applies.
grep -q "option proxy_public_addresses=\[127.0.0.1, ::1\]\$" run.out || fail "the development proxy addresses are missing"
[ ! -e .dev/server.crt ] || fail "a development certificate was made although .env names one"
[ -f from-dotenv.pid ] || fail "no PID file where .env puts it"
kill -TERM "$(cat from-dotenv.pid)"
wait "$make_pid"
status=$?
make_pid=
[ "$status" -eq 0 ] || fail "make run ended with status $status after SIGTERM"
echo "make run started the server with the settings of .env"
