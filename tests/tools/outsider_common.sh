# Sourced by the outsider checks: a server under test started on a free port with an OpenSSL
# certificate, a peer key made by OpenSSL, and the server's stop by SIGTERM.
# Sets DIR (removed on exit), SERVER_PID and ADDR.
DIR=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$DIR/k.pem" -out "$DIR/c.pem" \
  -days 1 -subj /CN=sp 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$DIR/p1.pem" 2>/dev/null

# start_server <name> <program>: runs it on [::1]:0 and waits for its "listening on" line.
start_server() {
  "$2" --listen '[::1]:0' --cert "$DIR/c.pem" --key "$DIR/k.pem" >"$DIR/server.out" 2>&1 &
  SERVER_PID=$!
  i=0
  until grep -q '^listening on ' "$DIR/server.out"; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "$1 did not start"; cat "$DIR/server.out"; exit 1; }
    sleep 0.05
  done
  ADDR=$(sed -n 's/^listening on //p' "$DIR/server.out")
}

# stop_server <name>: SIGTERM; the server must exit 0 within 5 s.
stop_server() {
  kill -TERM "$SERVER_PID"
  i=0
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "$1 still running after 5 s"; exit 1; }
    sleep 0.05
  done
  wait "$SERVER_PID" && STATUS=0 || STATUS=$?
  SERVER_PID=
  [ "$STATUS" -eq 0 ] || { echo "$1 exited with $STATUS"; exit 1; }
}
