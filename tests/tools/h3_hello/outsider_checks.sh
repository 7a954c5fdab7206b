#!/bin/sh
# The checks a reviewer runs by hand, on a free port: h3-hello with an OpenSSL certificate, the
# test peer with an OpenSSL Ed25519 key: a GET through nghttp3's client (404), an extended CONNECT
# through it (200), an HTTP datagram round trip through the peer's own client, and a SIGTERM.
# usage: outsider_checks.sh <h3-hello> <quic-test-peer>
set -eu
HELLO=$1
PEER=$2
DIR=$(mktemp -d)
HELLO_PID=
cleanup() {
  [ -n "$HELLO_PID" ] && kill "$HELLO_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$DIR/k.pem" -out "$DIR/c.pem" \
  -days 1 -subj /CN=sp 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$DIR/p1.pem" 2>/dev/null

"$HELLO" --listen '[::1]:0' --cert "$DIR/c.pem" --key "$DIR/k.pem" >"$DIR/hello.out" 2>&1 &
HELLO_PID=$!
i=0
until grep -q '^listening on ' "$DIR/hello.out"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "h3-hello did not start"; cat "$DIR/hello.out"; exit 1; }
  sleep 0.05
done
ADDR=$(sed -n 's/^listening on //p' "$DIR/hello.out")

check() {
  # check <what> <pattern> <peer arguments...>
  what=$1; pattern=$2; shift 2
  if ! "$PEER" --connect "$ADDR" --key "$DIR/p1.pem" "$@" >"$DIR/peer.out" 2>&1 || ! grep -q -- "$pattern" "$DIR/peer.out"; then
    echo "$what failed:"; cat "$DIR/peer.out"; exit 1
  fi
}
check "GET" 'status=404' --request GET /
check "GET body" '^body: not found$' --request GET /anything --header user-agent:outsider
check "extended CONNECT" 'status=200' --request CONNECT /chat --protocol websocket
check "HTTP datagram" '^h3-datagram: hello$' --request CONNECT /.well-known/masque/udp/127.0.0.1/9/ --protocol connect-udp \
  --header capsule-protocol:?1 --h3-datagram hello

kill -TERM "$HELLO_PID"
i=0
while kill -0 "$HELLO_PID" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "h3-hello still running after 5 s"; exit 1; }
  sleep 0.05
done
wait "$HELLO_PID" && STATUS=0 || STATUS=$?
HELLO_PID=
[ "$STATUS" -eq 0 ] || { echo "h3-hello exited with $STATUS"; exit 1; }
echo "outsider checks ok"
