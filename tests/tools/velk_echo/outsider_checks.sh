#!/bin/sh
# The checks a reviewer runs by hand, on a free port: velk-echo with an OpenSSL certificate, the
# test peer with an OpenSSL Ed25519 key, and a SIGTERM while a connection is held open.
# usage: outsider_checks.sh <velk-echo> <quic-test-peer>
set -eu
ECHO=$1
PEER=$2
. "$(dirname "$0")/../outsider_common.sh"
start_server velk-echo "$ECHO"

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
stop_server velk-echo
wait "$HOLD_PID"
grep -q '^close app=0' "$DIR/hold.out"
echo "outsider checks ok"
