#!/bin/bash
# Runs the shell examples of the README as they stand, block by block and in order, in one shell,
# from a directory whose `build` is the build under test; `mktemp` makes the examples' scratch
# directory inside this run's own. A port an example names that is taken on this host is replaced
# in every example by a free one. A line that ends in `&` runs in the background: a server (it
# names --listen, or is the super peer) is waited for until its port is bound, as an operator
# would; anything else is not waited for (an example that needs its output waits for it itself),
# and its exit status counts at the end of its block. A block that shows something arriving must
# print it, whatever its exit statuses. Blocks that cannot run here are named with the reason; a
# block is never left out silently. The examples stop every server they start: one still running
# once they have all run fails the run.
#
#   readme_examples.sh README.md BUILD_DIR
set -u

readme=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
servers=()
declare -A server_lines=()
failed=0

cleanup() {
  for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  failed=1
}

# The blocks no test can run as written, by a pattern of their text, and why.
declare -A not_run=(
  ['^make run']='the two commands: `make test` is what runs this script, and `make run` has a test of its own (make_run)'
  ['systemctl']='installs the unit in the system: needs systemd as the init system and root on a real host'
)

# What a block must print, by a pattern of its text: each of these ends with status 0 also when
# nothing arrived.
declare -A must_print=(
  ['--offer-to']='^capsule type=0x22527 '
)

# Every ```sh block, each ended by a NUL.
mapfile -d '' blocks < <(awk '/^```sh$/ { inside = 1; text = ""; next }
  inside && /^```$/ { inside = 0; printf "%s%c", text, 0; next }
  inside { text = text $0 "\n" }' "$readme")
[ "${#blocks[@]}" -gt 0 ] || { echo "no \`\`\`sh blocks in $readme"; exit 1; }

run_blocks=()
declare -A skipped=()
for b in "${blocks[@]}"; do
  reason=
  for pattern in "${!not_run[@]}"; do
    if grep -Eq -- "$pattern" <<<"$b"; then reason=${not_run[$pattern]}; skipped[$pattern]=1; fi
  done
  if [ -n "$reason" ]; then
    echo "## not run: ${b%%$'\n'*} ... ($reason)"
  else
    run_blocks+=("$b")
  fi
done
for pattern in "${!not_run[@]}"; do
  [ -n "${skipped[$pattern]:-}" ] || fail "no block matches the not-run pattern '$pattern': the list is stale"
done
for pattern in "${!must_print[@]}"; do
  printf '%s' "${run_blocks[@]}" | grep -Eq -- "$pattern" ||
    fail "no block run matches the pattern '$pattern' of what must be printed: the list is stale"
done

busy() { [ -n "$(ss -Hantu "( sport = :$1 )" 2>/dev/null)" ]; }

# Ports the examples name (":8443" after an address); a taken one is swapped for a free one.
ports=$(printf '%s' "${run_blocks[@]}" | grep -oE '(\]|[0-9]):[0-9]{4,5}\b' | sed 's/.*://' | sort -u)
for p in $ports; do
  busy "$p" || continue
  q=$p
  for _ in $(seq 200); do
    q=$((20000 + RANDOM % 12000))
    grep -qx "$q" <<<"$ports" || busy "$q" || break
  done
  echo "## port $p is taken here: the examples use $q instead"
  for i in "${!run_blocks[@]}"; do run_blocks[$i]=$(sed -E "s/(\]|[0-9]):$p\b/\1:$q/g" <<<"${run_blocks[$i]}")$'\n'; done
done

cd "$work" || exit 1
ln -s "$build" build
export TMPDIR=$work

# Waits until something listens on the port the line names (TCP for the super peer, else UDP),
# or the process ended.
await_listener() {
  local line=$1 pid=$2 proto=u port
  port=$(grep -oE '(--listen|ORVANTA_SP_LISTEN=) *'"'"'?[^ ]*:[0-9]+' <<<"$line" | grep -oE '[0-9]+$')
  [[ $line == *orvanta-sp* ]] && proto=t
  [[ $line == *orvanta-sp* && -z $port ]] && port=8443
  for _ in $(seq 3000); do
    [ -n "$(ss -Hln$proto "( sport = :$port )" 2>/dev/null)" ] && return 0
    kill -0 "$pid" 2>/dev/null || { fail "the server of '$line' ended before it listened on $port"; return 1; }
    sleep 0.01
  done
  fail "nothing listens on port $port for '$line'"
}

n=0
lines=0
for b in "${run_blocks[@]}"; do
  n=$((n + 1))
  echo "## block $n"
  peers=()
  line=
  mapfile -t parts <<<"$b"
  for part in "${parts[@]}"; do
    if [[ $part == *\\ ]]; then line+="${part%\\} "; continue; fi
    line+=$part
    [[ $line =~ ^[[:space:]]*(#|$) ]] && { line=; continue; }
    echo "\$ $line"
    background=
    [[ $line =~ \&[[:space:]]*$ ]] && background=1
    if [ -n "$background" ] && [[ $line == *--listen* || $line == *bin/orvanta-sp* ]]; then
      eval "$line" </dev/null
      servers+=($!)
      server_lines[$!]=$line
      await_listener "${line%&*}" $!
    else
      # Run as a shell runs it: what the next line needs, the example waits for itself.
      out=$work/out-$n-line-$((++lines))
      eval "$line" </dev/null >"$out" 2>&1
      status=$?
      if [ -n "$background" ]; then
        peers+=("$! $out")
      else
        cat "$out"
        [ "$status" -eq 0 ] || fail "exit status $status of: $line"
      fi
    fi
    line=
  done
  for p in "${peers[@]}"; do
    read -r pid out <<<"$p"
    wait "$pid"
    status=$?
    cat "$out"
    [ "$status" -eq 0 ] || fail "a peer run in the background ended with status $status"
  done
  for pattern in "${!must_print[@]}"; do
    grep -Eq -- "$pattern" <<<"$b" || continue
    cat "$work"/out-$n-* | grep -Eq -- "${must_print[$pattern]}" || fail "block $n printed no line matching '${must_print[$pattern]}'"
  done
done

# What the examples stopped ends by itself (a drain takes a few seconds); the limit only keeps a
# server that ignores its stop from holding the run.
for pid in "${servers[@]}"; do
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "the examples left a server running: ${server_lines[$pid]}"
done

[ "$failed" -eq 0 ] && echo "## every example ran"
exit "$failed"
