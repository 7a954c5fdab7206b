#!/bin/sh
# The checks a reviewer runs by hand, on a free port: h3-hello with an OpenSSL certificate, the
# test peer with an OpenSSL Ed25519 key: a GET through nghttp3's client (404), an extended CONNECT
# through it (200), an HTTP datagram round trip through the peer's own client, and a SIGTERM.
# usage: outsider_checks.sh <h3-hello> <quic-test-peer>
set -eu
HELLO=$1
PEER=$2
. "$(dirname "$0")/../outsider_common.sh"
start_server h3-hello "$HELLO"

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

stop_server h3-hello
echo "outsider checks ok"
