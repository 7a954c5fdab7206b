#!/bin/sh
# The checks a reviewer runs by hand, on a free port: velk-echo with an OpenSSL certificate, the
# test peer with an OpenSSL Ed25519 key, and a SIGTERM while a connection is held open.
# usage: outsider_checks.sh <velk-echo> <quic-test-peer>
set -eu
ECHO=$1
PEER=$2
DIR=$(mktemp -d)
ECHO_PID=
cleanup() {
  [ -n "$ECHO_PID" ] && kill "$ECHO_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$DIR/k.pem" -out "$DIR/c.pem" \
  -days 1 -subj /CN=sp 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$DIR/p1.pem" 2>/dev/null

"$ECHO" --listen '[::1]:0' --cert "$DIR/c.pem" --key "$DIR/k.pem" >"$DIR/echo.out" 2>&1 &
ECHO_PID=$!
i=0
until grep -q '^listening on ' "$DIR/echo.out"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "velk-echo did not start"; cat "$DIR/echo.out"; exit 1; }
  sleep 0.05
done
ADDR=$(sed -n 's/^listening on //p' "$DIR/echo.out")

"$PEER" --connect "$ADDR" --alpn echo --key "$DIR/p1.pem" --datagram hello | grep -qx 'datagram: hello'
"$PEER" --connect "$ADDR" --alpn echo --key "$DIR/p1.pem" --stream-stop-sending 7 | grep -q 'reset_stream code=7'
if "$PEER" --connect "$ADDR" --alpn echo --ecdsa-key >"$DIR/ecdsa.out"; then echo "ECDSA key accepted"; exit 1; fi
grep -q '^handshake failed: ' "$DIR/ecdsa.out"

# SIGTERM while a connection is held: the peer hears close app=0, velk-echo exits 0 within 5 s.
"$PEER" --connect "$ADDR" --alpn echo --key "$DIR/p1.pem" --hold 10 >"$DIR/hold.out" &
HOLD_PID=$!
i=0
until grep -q '^handshake ok' "$DIR/hold.out"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "no handshake"; exit 1; }
  sleep 0.05
done
kill -TERM "$ECHO_PID"
i=0
while kill -0 "$ECHO_PID" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "velk-echo still running after 5 s"; exit 1; }
  sleep 0.05
done
wait "$ECHO_PID" && STATUS=0 || STATUS=$?
ECHO_PID=
[ "$STATUS" -eq 0 ] || { echo "velk-echo exited with $STATUS"; exit 1; }
wait "$HOLD_PID"
grep -q '^close app=0' "$DIR/hold.out"
echo "outsider checks ok"
