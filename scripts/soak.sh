#!/usr/bin/env bash
# Soak run: a release-built node (with the stand-in master) under mixed load
# for a while, then an orderly stop. Prints the requests served, the errors
# (must be 0) and the node's resident memory at the start and end.
#
#   scripts/soak.sh [seconds]        # default 600; `make soak` builds first
#
# BX_SOAK_BUILD picks the build directory (default build/release),
# BX_SOAK_WORKERS the number of load threads (default 8).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
bin="${BX_SOAK_BUILD:-$root/build/release}"
workers="${BX_SOAK_WORKERS:-8}"
for exe in brindlebox-storage brindlebox-master-standin brindlebox-soak; do
  if [ ! -x "$bin/$exe" ]; then
    echo "soak: $bin/$exe is missing; run 'make build' (or set BX_SOAK_BUILD)" >&2
    exit 2
  fi
done

work="$(mktemp -d /tmp/bx-soak.XXXXXX)"
master_pid=""
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill -TERM "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  [ -n "$master_pid" ] && kill -TERM "$master_pid" 2>/dev/null && wait "$master_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A free port P with P+1 free as well (API and health), below the range the
# kernel hands out to outgoing connections.
free_pair() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    if ! ss -tanH "( sport = :$p or sport = :$((p + 1)) )" | grep -q .; then
      echo "$p"
      return
    fi
  done
  echo "soak: no free port pair" >&2
  exit 2
}
master_port="$(free_pair)"
port="$(free_pair)"

"$bin/brindlebox-master-standin" -listen "127.0.0.1:$master_port" >"$work/master.log" 2>&1 &
master_pid=$!
master_up=""
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$master_port/health" >/dev/null 2>&1 && master_up=1 && break
  sleep 0.1
done
if [ -z "$master_up" ]; then
  echo "soak: the stand-in master did not start:" >&2
  tail -n 20 "$work/master.log" >&2
  exit 1
fi

cat >"$work/node.ini" <<INI
[node]
type = storage
id = soak
listen_host = 127.0.0.1
listen_port = $port
data_dir = $work/data
log_dir = $work/logs
[storage]
chunk_dir =
master_host = 127.0.0.1
master_port = $master_port
capacity = 0
heartbeat_interval = 5
[log]
level = info
INI

# The access log (one line per request) goes nowhere: at full speed it would
# fill the disk; the node still formats and writes every line.
"$bin/brindlebox-storage" -config "$work/node.ini" >"$work/node.log" 2>/dev/null &
node_pid=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$((port + 1))/health" >/dev/null 2>&1 && break
  sleep 0.1
done
if ! kill -0 "$node_pid" 2>/dev/null; then
  echo "soak: the node did not start:" >&2
  tail -n 20 "$work/node.log" >&2
  exit 1
fi

echo "soak: node pid $node_pid on 127.0.0.1:$port, $workers workers, ${seconds}s"
set +e
"$bin/brindlebox-soak" -port "$port" -pid "$node_pid" -seconds "$seconds" -workers "$workers"
rc=$?
set -e

# The node must still be up and stop in order.
if ! kill -0 "$node_pid" 2>/dev/null; then
  echo "soak: the node died during the run" >&2
  rc=1
else
  kill -TERM "$node_pid"
  set +e
  wait "$node_pid"
  status=$?
  set -e
  node_pid=""
  echo "soak: node stopped with status $status"
  [ "$status" -eq 0 ] || rc=1
fi
errors="$(grep -c '\[ERROR\]' "$work/node.log" || true)"
echo "soak: ERROR lines in the node log: $errors"
[ "$errors" -eq 0 ] || { grep '\[ERROR\]' "$work/node.log" | head -n 5; rc=1; }
exit $rc
