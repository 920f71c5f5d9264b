#!/usr/bin/env bash
# Starts the stand-in master and N storage nodes from the release build, with
# their data under run-data/ (removed by `make clean`), and stops them in
# order on Ctrl-C. With METRICS=1 in the environment, Debian's prometheus
# also runs (configuration and data in run-data/prometheus/), scraping every
# node's /metrics.
set -euo pipefail
cd "$(dirname "$0")/.."

nodes=${1:-1}
bin=${BX_BIN_DIR:-build/release}
master_port=${BX_MASTER_PORT:-9000}
base_port=${BX_BASE_PORT:-9100}
metrics=${METRICS:-0}
prometheus_port=${BX_PROMETHEUS_PORT:-9090}
mkdir -p run-data

pids=()
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  # Nodes first (they may still heartbeat), then the master.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  echo "stopped."
}
trap stop_all INT TERM EXIT

"$bin/brindlebox-master-standin" -listen "127.0.0.1:$master_port" &
master_pid=$!
for _ in $(seq 50); do
  curl -fsS "http://127.0.0.1:$master_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

node_pids=()
for ((n = 1; n <= nodes; n++)); do
  port=$((base_port + (n - 1) * 10))
  dir="run-data/storage-$n"
  mkdir -p "$dir"
  BX_NODE_ID="storage-$n" BX_NODE_LOG_DIR="$dir/logs" \
    "$bin/brindlebox-storage" -config configs/storage.ini -port "$port" -data-dir "$dir" \
    >"$dir/node.log" 2>"$dir/access.log" &
  node_pids+=($!)
done
pids=("$master_pid" "${node_pids[@]}")

if [ "$metrics" = 1 ]; then
  prom_dir=run-data/prometheus
  mkdir -p "$prom_dir/data"
  targets=""
  for ((n = 1; n <= nodes; n++)); do
    targets+="'127.0.0.1:$((base_port + (n - 1) * 10 + 1))', "
  done
  cat >"$prom_dir/prometheus.yml" <<YAML
# Written by scripts/run-local.sh: every node started, scraped on its
# health port.
global:
  scrape_interval: 5s
  evaluation_interval: 5s
scrape_configs:
  - job_name: brindlebox
    static_configs:
      - targets: [${targets%, }]
YAML
  # Stopped first on Ctrl-C (last in the list).
  prometheus --config.file="$prom_dir/prometheus.yml" --storage.tsdb.path="$prom_dir/data" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$prom_dir/prometheus.log" 2>&1 &
  pids+=($!)
fi

sleep 1
port=$base_port
cat <<MSG

Stand-in master on http://127.0.0.1:$master_port, $nodes storage node(s) from port $base_port
(node n listens on $base_port + 10*(n-1), its health endpoint one port above).
Logs: run-data/storage-N/node.log (node), run-data/storage-N/access.log (access log).

Try it:
  curl -s --data-binary @README.md 'http://127.0.0.1:$port/internal/chunk/write?chunk_id=c1&file_id=f1&index=0'
  curl -s http://127.0.0.1:$port/internal/chunk/read/c1
  curl -s -H 'Range: bytes=0-99' http://127.0.0.1:$port/internal/chunk/read/c1
  curl -s http://127.0.0.1:$port/internal/chunk/checksum/c1
  curl -s http://127.0.0.1:$port/internal/status
  curl -s -X DELETE http://127.0.0.1:$port/internal/chunk/delete/c1
  curl -s http://127.0.0.1:$((port + 1))/health

The node's own page: http://127.0.0.1:$((port + 1))/ (metrics: http://127.0.0.1:$((port + 1))/metrics)
MSG
if [ "$metrics" = 1 ]; then
  cat <<MSG
Prometheus on http://127.0.0.1:$prometheus_port scrapes every node each 5 s
(configuration and data in run-data/prometheus/, log in run-data/prometheus/prometheus.log):
  http://127.0.0.1:$prometheus_port/graph?g0.expr=brindlebox_chunks
  curl -s 'http://127.0.0.1:$prometheus_port/api/v1/query?query=rate(brindlebox_http_requests_total[1m])'
MSG
fi
cat <<MSG

Press Ctrl-C to stop.
MSG
wait "${node_pids[@]}" || true
