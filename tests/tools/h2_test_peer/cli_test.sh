#!/bin/sh
# The test peer's command line: bad arguments give the usage and status 2, never a crash, and
# `key` prints the public key of a key file as other peers address it.
peer="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expect_usage() {
  "$peer" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  [ "$status" -eq 2 ] || fail "'$*' exited with $status, not 2"
  grep -q "^usage: h2-test-peer" "$dir/err" || fail "'$*' printed no usage"
}

expect_usage
expect_usage --bogus
expect_usage --connect 127.0.0.1:1 --key k.key signal --recv many
expect_usage --connect 127.0.0.1:1 --key k.key signal --timeout soon
expect_usage --connect 127.0.0.1:99999 --key k.key signal
expect_usage --connect 127.0.0.1:1 --key k.key masque --target nowhere
expect_usage --connect 127.0.0.1:1 --key k.key masque --target 127.0.0.1:9 --size 70000
expect_usage --connect 127.0.0.1:1 --key k.key req --repeat
expect_usage key

certtool --generate-privkey --key-type=ed25519 --outfile "$dir/a.key" >/dev/null 2>&1 || fail "certtool"
want=$(certtool --load-privkey "$dir/a.key" --pubkey-info --outder 2>/dev/null | tail -c 32 | xxd -p -c 64)
got=$("$peer" --key "$dir/a.key" key) || fail "key exited with $?"
[ "$got" = "$want" ] || fail "key printed '$got', want '$want'"
echo "ok"
