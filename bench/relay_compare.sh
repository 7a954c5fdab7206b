#!/usr/bin/env bash
# UDP relay side by side, in one run on loopback: this server's MASQUE CONNECT-UDP tunnels (over
# HTTP/2 and over HTTP/3), coturn's
# TURN allocations (when Debian's coturn is installed; never installed from here) and plain UDP,
# at rising offered rates, all of them alternating at each rate. Prints delivered rate, loss and
# delivered datagrams per relay CPU-second, with the ratios. Never fails: a missing piece is
# reported and skipped.
#
#   bench/relay_compare.sh [BUILD_DIR]
#   RELAY_RATES="10000 50000" RELAY_SECONDS=2 RELAY_FLOWS=4 bench/relay_compare.sh
#
# Two builds of the server against each other (A/B, in one run): both servers run side by side and
# every point alternates between them, RELAY_ROUNDS times (default 3), over HTTP/2 and HTTP/3;
# each row gives both servers' delivered rate, loss, delivered per server CPU-second and wake-ups
# per datagram, and B's cost against A's. Copy the baseline binary away before rebuilding.
#   RELAY_SERVER_A=/tmp/orvanta-sp.base RELAY_SERVER_B=build/bin/orvanta-sp bench/relay_compare.sh
# With RELAY_SYSCALLS=1 (and `perf` able to read the syscall tracepoints) every A/B row is followed
# by each server's system calls per delivered datagram, by kind, counted in the kernel (so the
# server is not slowed as under strace): these counts move far less than CPU time on a busy machine.
set -u

build=${1:-${BUILD:-build}}
rates=${RELAY_RATES:-"10000 25000 50000 100000 150000 200000 300000"}
seconds=${RELAY_SECONDS:-2}
flows=${RELAY_FLOWS:-4}
load="$build/bin/relay-load"
server="$build/bin/orvanta-sp"

note() { echo "relay_compare: $*"; }

if [ ! -x "$load" ] || [ ! -x "$server" ]; then
  note "$load or $server is not built; skipped"
  exit 0
fi
if ! command -v certtool >/dev/null 2>&1; then
  note "certtool (gnutls-bin) is missing; skipped"
  exit 0
fi

server="$(cd "$(dirname "$server")" && pwd)/$(basename "$server")"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/relay-compare.XXXXXX")
server_pid=""
turn_pid=""

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$turn_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# A port nothing listens on right now (TCP and UDP).
free_port() {
  local used p
  used=$(ss -Htuan 2>/dev/null | awk '{print $5}' | sed 's/.*://' | sort -u)
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 20000))
    if ! grep -qx "$p" <<<"$used"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits until something listens on the port (tcp or udp), for at most 5 seconds.
wait_listening() {
  local proto=$1 port=$2
  for _ in $(seq 50); do
    if ss -Hln"${proto}" "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A throw-away self-signed Ed25519 certificate, as `make run` makes one.
certtool --generate-privkey --key-type ed25519 --outfile "$tmp/server.key" >/dev/null 2>&1
printf 'cn=localhost\ndns_name=localhost\nip_address=127.0.0.1\nexpiration_days=2\ntls_www_server\nsigning_key\n' >"$tmp/server.tmpl"
certtool --generate-self-signed --load-privkey "$tmp/server.key" --template "$tmp/server.tmpl" \
  --outfile "$tmp/server.crt" >/dev/null 2>&1

# Starts a server binary on a free port in its own directory; prints "pid port", or nothing when
# it did not start (its log's tail then goes to standard error).
start_server() {
  local bin=$1 name=$2 port pid
  port=$(free_port)
  mkdir -p "$tmp/$name"
  (
    # Started from a temporary directory, so that no developer's .env is applied.
    cd "$tmp/$name" || exit 1
    ORVANTA_SP_CERT_PATH="$tmp/server.crt" ORVANTA_SP_KEY_PATH="$tmp/server.key" \
      ORVANTA_SP_LISTEN="127.0.0.1:$port" ORVANTA_SP_PROXY_PUBLIC_ADDRESSES=127.0.0.1 \
      ORVANTA_SP_ALLOWED_TARGETS=127.0.0.1 \
      ORVANTA_SP_PID_FILE="$tmp/$name/orvanta-sp.pid" ORVANTA_SP_LOG="${ORVANTA_SP_LOG:-warn}" \
      exec "$bin" >"$tmp/$name/orvanta-sp.log" 2>&1
  ) &
  pid=$!
  if ! wait_listening t "$port"; then
    tail -5 "$tmp/$name/orvanta-sp.log" >&2
    stop_pid "$pid"
    return 0
  fi
  echo "$pid $port"
}

# One run: the `result` line's fields as "delivered loss per_core wakeups_per_datagram".
run() {
  local out
  out=$("$load" --flows "$flows" --seconds "$seconds" --rate "$1" "${@:2}" 2>&1 | grep '^result ')
  if [ -z "$out" ]; then
    echo "- - - -"
    return
  fi
  awk '{for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        w = ("relay_wakeups_per_dgram" in f) ? f["relay_wakeups_per_dgram"] : "-"
        printf "%s %s %s %s\n", f["delivered_pps"], f["loss_pct"], f["delivered_per_core"], w}' <<<"$out"
}

# Syscalls counted by RELAY_SYSCALLS=1, per delivered datagram.
syscall_kinds="futex epoll_wait epoll_ctl sendmsg sendmmsg recvmsg recvmmsg recvfrom sendto"
syscall_events=""
if [ "${RELAY_SYSCALLS:-0}" = 1 ]; then
  if command -v perf >/dev/null 2>&1 && perf stat -e syscalls:sys_enter_futex true >/dev/null 2>&1; then
    syscall_events="context-switches"
    for k in $syscall_kinds; do syscall_events="$syscall_events,syscalls:sys_enter_$k"; done
  else
    note "RELAY_SYSCALLS=1: perf cannot count syscall tracepoints here; no syscall counts"
  fi
fi

# run_counted OUTVAR PID ARGS...: `run` while perf counts the server's syscalls; OUTVAR gets the
# counts per delivered datagram ("futex=.. epoll_ctl=.."), or "-" without them.
run_counted() {
  local __out=$1 pid=$2 res stats pp delivered
  shift 2
  if [ -z "$syscall_events" ]; then
    run "$@"
    printf -v "$__out" '%s' "-"
    return
  fi
  stats="$tmp/perf.$pid.txt"
  perf stat -x, -e "$syscall_events" -p "$pid" -o "$stats" >/dev/null 2>&1 &
  pp=$!
  sleep 0.2
  res=$(run "$@")
  kill -INT "$pp" 2>/dev/null
  wait "$pp" 2>/dev/null
  echo "$res"
  read -r delivered _ <<<"$res"
  local secs=$seconds
  printf -v "$__out" '%s' "$(awk -F, -v d="$delivered" -v s="$secs" '
    /^#/ || NF < 3 { next }
    { name = $3; sub("syscalls:sys_enter_", "", name); sub("context-switches", "cswitch", name); v[name] = $1; order[++n] = name }
    END { if (d + 0 <= 0) { print "-"; exit } total = d * s
          for (i = 1; i <= n; i++) if (v[order[i]] + 0 > 0) printf "%s=%.3f ", order[i], v[order[i]] / total }' "$stats")"
  rm -f "$stats"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }

if [ -n "${RELAY_SERVER_A:-}" ] || [ -n "${RELAY_SERVER_B:-}" ]; then
  a_bin=${RELAY_SERVER_A:-}
  b_bin=${RELAY_SERVER_B:-$server}
  if [ ! -x "$a_bin" ] || [ ! -x "$b_bin" ]; then
    note "RELAY_SERVER_A ($a_bin) or RELAY_SERVER_B ($b_bin) is not an executable; skipped"
    exit 0
  fi
  a_bin="$(cd "$(dirname "$a_bin")" && pwd)/$(basename "$a_bin")"
  b_bin="$(cd "$(dirname "$b_bin")" && pwd)/$(basename "$b_bin")"
  read -r server_pid a_port <<<"$(start_server "$a_bin" a)"
  read -r b_pid b_port <<<"$(start_server "$b_bin" b)"
  turn_pid=$b_pid  # stopped on exit as well
  if [ -z "$server_pid" ] || [ -z "$b_pid" ]; then
    note "a server did not start; skipped"
    exit 0
  fi
  echo "A/B: A = $a_bin, B = $b_bin; $flows flows of 1200-byte datagrams, ${seconds}s per point, A and B alternating"
  echo "per core = delivered per server CPU-second; wake = the server's thread blocks per datagram; B/A = B's per core over A's"
  printf '%-9s %-5s | %-9s %-7s %-8s %-6s | %-9s %-7s %-8s %-6s | %-5s\n' "offered" "tport" "A deliv" "A loss" \
    "A core" "A wake" "B deliv" "B loss" "B core" "B wake" "B/A"
  for rate in $rates; do
    for _ in $(seq "${RELAY_ROUNDS:-3}"); do
      for tport in h2 h3; do
        run_counted a_sys "$server_pid" "$rate" --mode masque --transport "$tport" --connect "127.0.0.1:$a_port" \
          --relay-pid "$server_pid" >"$tmp/a.row"
        run_counted b_sys "$b_pid" "$rate" --mode masque --transport "$tport" --connect "127.0.0.1:$b_port" \
          --relay-pid "$b_pid" >"$tmp/b.row"
        read -r ar al ac aw <"$tmp/a.row"
        read -r br bl bc bw <"$tmp/b.row"
        printf '%-9s %-5s | %-9s %-7s %-8s %-6s | %-9s %-7s %-8s %-6s | %-5s\n' "$rate" "$tport" "$ar" "$al" "$ac" "$aw" \
          "$br" "$bl" "$bc" "$bw" "$(ratio "$bc" "$ac")"
        if [ -n "$syscall_events" ]; then
          echo "    syscalls per datagram: A $a_sys"
          echo "    syscalls per datagram: B $b_sys"
        fi
      done
    done
  done
  exit 0
fi

read -r server_pid sp_port <<<"$(start_server "$server" sp)"
if [ -z "$server_pid" ]; then
  note "orvanta-sp did not start; skipped"
  exit 0
fi

turn_port=""
turn_pass="relay-$RANDOM$RANDOM"
if command -v turnserver >/dev/null 2>&1; then
  turn_port=$(free_port)
  turnserver -n --listening-ip=127.0.0.1 --listening-port="$turn_port" --relay-ip=127.0.0.1 \
    --lt-cred-mech --user="relay:$turn_pass" --realm=orvanta.test --allow-loopback-peers \
    --no-cli --no-tls --no-dtls --db="$tmp/turndb" --pidfile="$tmp/turn.pid" \
    --log-file="$tmp/turn.log" --simple-log --no-stdout-log >/dev/null 2>&1 &
  turn_pid=$!
  if ! wait_listening u "$turn_port"; then
    note "coturn did not start; its column is skipped"
    stop_pid "$turn_pid"
    turn_pid=""
    turn_port=""
  fi
else
  note "coturn is not installed (Debian package coturn); its column is skipped"
fi

# The highest delivered rate below 1 % loss so far, with its cost: "rate per_core".
best() {
  awk -v r="$1" -v l="$2" -v c="$3" -v cur="$4" 'BEGIN { split(cur, b, " ");
    if (l != "-" && l + 0 < 1 && r + 0 > b[1] + 0) print r, c; else print cur }'
}

echo "UDP relay on loopback: $flows flows of 1200-byte datagrams, ${seconds}s per point, echoed back by the tool"
echo "delivered = datagrams/s back at the sender; loss against offered; per core = delivered per relay CPU-second;"
echo "M wake = times the server's threads blocked per datagram relayed over HTTP/2 (its wake-ups)"
printf '%-9s | %-17s | %-26s | %-26s | %-26s | %-8s %-8s %-8s %-8s %-8s %-8s\n' "offered" "direct UDP" "MASQUE (HTTP/2)" \
  "MASQUE (HTTP/3)" "TURN (coturn)" "M/T core" "M/T rate" "M/direct" "M3/dir" "M3/M" "M wake"
printf '%-9s | %-9s %-7s | %-9s %-7s %-8s | %-9s %-7s %-8s | %-9s %-7s %-8s |\n' "dgram/s" "delivered" "loss %" "delivered" \
  "loss %" "per core" "delivered" "loss %" "per core" "delivered" "loss %" "per core"
best_m="0 0" best_h="0 0" best_t="0 0" best_d="0 0"
for rate in $rates; do
  read -r d_rate d_loss _ <<<"$(run "$rate" --mode direct)"
  read -r m_rate m_loss m_core m_wake <<<"$(run "$rate" --mode masque --connect "127.0.0.1:$sp_port" --relay-pid "$server_pid")"
  read -r h_rate h_loss h_core _ <<<"$(run "$rate" --mode masque --transport h3 --connect "127.0.0.1:$sp_port" \
    --relay-pid "$server_pid")"
  t_rate="-" t_loss="-" t_core="-"
  if [ -n "$turn_port" ]; then
    read -r t_rate t_loss t_core _ <<<"$(run "$rate" --mode turn --turn "127.0.0.1:$turn_port" --user relay \
      --password "$turn_pass" --relay-pid "$turn_pid")"
  fi
  printf '%-9s | %-9s %-7s | %-9s %-7s %-8s | %-9s %-7s %-8s | %-9s %-7s %-8s | %-8s %-8s %-8s %-8s %-8s %-8s\n' "$rate" \
    "$d_rate" "$d_loss" "$m_rate" "$m_loss" "$m_core" "$h_rate" "$h_loss" "$h_core" "$t_rate" "$t_loss" "$t_core" \
    "$(ratio "$m_core" "$t_core")" "$(ratio "$m_rate" "$t_rate")" "$(ratio "$m_rate" "$d_rate")" \
    "$(ratio "$h_rate" "$d_rate")" "$(ratio "$h_rate" "$m_rate")" "$m_wake"
  best_d=$(best "$d_rate" "$d_loss" 0 "$best_d")
  best_m=$(best "$m_rate" "$m_loss" "$m_core" "$best_m")
  best_h=$(best "$h_rate" "$h_loss" "$h_core" "$best_h")
  best_t=$(best "$t_rate" "$t_loss" "$t_core" "$best_t")
done
read -r bd_rate _ <<<"$best_d"
read -r bm_rate bm_core <<<"$best_m"
read -r bh_rate bh_core <<<"$best_h"
read -r bt_rate bt_core <<<"$best_t"
line="highest delivered rate below 1 % loss: direct UDP $bd_rate, MASQUE over HTTP/2 $bm_rate ($bm_core per core),"
line="$line MASQUE over HTTP/3 $bh_rate ($bh_core per core)"
[ -n "$turn_port" ] && line="$line, coturn $bt_rate ($bt_core per core)"
echo "$line"
line="MASQUE / direct UDP: $(ratio "$bm_rate" "$bd_rate") over HTTP/2, $(ratio "$bh_rate" "$bd_rate") over HTTP/3;"
line="$line HTTP/3 / HTTP/2: $(ratio "$bh_rate" "$bm_rate") delivered, $(ratio "$bh_core" "$bm_core") per core"
last_rate=${rates##* }
[ "$bd_rate" = "$last_rate" ] && line="$line (direct UDP lost nothing at $last_rate/s: its limit lies higher)"
[ -n "$turn_port" ] && line="$line; MASQUE / coturn: $(ratio "$bm_rate" "$bt_rate") delivered, $(ratio "$bm_core" "$bt_core") per core"
echo "$line"
exit 0
