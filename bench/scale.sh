#!/usr/bin/env bash
# How the node's start-up and memory grow with the number of stored chunks
# (bench/run.sh runs this as its "scale" group; it can also run alone).
#
#   bench/scale.sh NODE_BIN MASTER_PORT WORKDIR OUT
#   bench/scale.sh --plot OUT PNG    (the plot of an OUT file, with gnuplot)
#
# For each size in BX_BENCH_SCALE_SIZES (1000 10000 100000 1000000) it lays
# out a store of 64-byte chunks with bench/gen_store.py in
# BX_BENCH_SCALE_DIR (a disk folder: /var/tmp by default; caches cannot be
# dropped for tmpfs), then measures, from exec to /health answering:
#   full   the full load (no clean-stop index), warm caches, best of 2
#   clean  the start from the clean-stop index, warm caches, best of 2
#   cold   the start from the clean-stop index after
#          `sync; echo 3 > /proc/sys/vm/drop_caches` (root only)
# with the CPU time the node had used by then (user + system, all threads:
# on a shared machine wall times swing with other work, CPU time much less)
# and what it had read from the disk by then (/proc/PID/io read_bytes: a
# "warm" start that still reads means the kernel let part of the cache go;
# some virtual machines page out file cache that looks cold on their own),
# and the resident memory once /health answers after the full load and
# after the clean start; then, with the node up, GET /internal/status and
# 4 KiB range reads of a 1 MiB chunk (wrk, 16 connections, BX_BENCH_SECONDS).
# A size whose store does not fit the folder's free space or inodes is
# skipped. Stores are kept between runs (a marker file records a complete
# one) when BX_BENCH_SCALE_KEEP=1, else removed at the end.
#
# OUT gets one line per size:
#   N full_s full_rss_kib clean_s clean_rss_kib cold_s status_rps status_p99_ms
#     range_rps range_p99_ms full_cpu_s clean_cpu_s cold_cpu_s full_disk_kib
set -euo pipefail
if [[ ${1:-} == --plot ]]; then
  shift
  tmp=$(mktemp)
  awk '{c = ($6 == "—") ? "NaN" : $6; print $1, $2, $4, c, $3 / 1024, $5 / 1024}' "$1" >"$tmp"
  gnuplot <<GP
set terminal pngcairo size 1100,460 font "sans,11"
set output "$2"
set multiplot layout 1,2 title "Start-up and memory against stored chunks (64-byte chunks on ext4)"
set logscale x 10
set xlabel "stored chunks"
set grid
set key top left
set ylabel "exec to /health answering, s"
set yrange [0:*]
plot "$tmp" using 1:2 with linespoints lw 2 title "full load, warm caches", \
     "" using 1:3 with linespoints lw 2 title "clean-stop index, warm caches", \
     "" using 1:4 with linespoints lw 2 title "clean-stop index, caches dropped"
set ylabel "RSS once /health answers, MiB"
plot "$tmp" using 1:5 with linespoints lw 2 title "after the full load", \
     "" using 1:6 with linespoints lw 2 title "after the clean-stop index", \
     150 with lines dt 2 lc rgb "gray" title "target at 1M: 150 MiB"
unset multiplot
GP
  rm -f "$tmp"
  exit 0
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NODE_BIN=$1
MASTER_PORT=$2
WORK=$3
OUT=$4
SIZES=${BX_BENCH_SCALE_SIZES:-1000 10000 100000 1000000}
DIR=${BX_BENCH_SCALE_DIR:-/var/tmp/bx-bench-scale}
DUR=${BX_BENCH_SECONDS:-5}
KEEP=${BX_BENCH_SCALE_KEEP:-0}

say() { printf '[scale %4ds] %s\n' "$SECONDS" "$*" >&2; }
mkdir -p "$DIR" "$WORK"
: >"$OUT"

CAN_DROP=0
if [[ -w /proc/sys/vm/drop_caches ]] && [[ ! $(stat -f -c %T "$DIR") =~ ^(tmpfs|ramfs)$ ]]; then
  CAN_DROP=1
fi

# free_port_pair
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

NODE_PID=""
stop_node() {
  [[ -n $NODE_PID ]] || return 0
  kill -TERM "$NODE_PID" 2>/dev/null || true
  wait "$NODE_PID" 2>/dev/null || true
  NODE_PID=""
}
cleanup() {
  stop_node
  if [[ $KEEP != 1 ]]; then rm -rf "$DIR"; fi
}
trap cleanup EXIT

# health_up PORT: whether /health on PORT answers 200. Bash's own socket,
# no process started: a curl every few milliseconds would take about half
# of a core from the start it times.
health_up() {
  local fd line
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.0\r\n\r\n' >&"$fd"
  read -rt 1 -u "$fd" line || true
  exec {fd}<&-
  [[ $line == *" 200 "* ]]
}
# A descriptor that never has data: `read -t` on it is a sleep without a
# process.
exec {NAP_FD}<> <(:)

# start_timed STORE [cold]: starts the node on STORE; sets T (seconds to
# /health), RSS and DISK (KiB resident and KiB read from the disk, once
# /health answers).
start_timed() {
  local store=$1 port t0 t1
  port=$(free_port_pair)
  PORT=$port
  cat >"$WORK/scale.ini" <<INI
[node]
type = storage
id = bench-scale
listen_host = 127.0.0.1
listen_port = $port
data_dir = $store
log_dir = $WORK/scale-logs

[storage]
chunk_dir =
capacity = 0
master_host = 127.0.0.1
master_port = $MASTER_PORT
heartbeat_interval = 10
report_interval = 10

[log]
level = info
file =
INI
  if [[ ${2:-} == cold ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
  t0=$(date +%s%N)
  "$NODE_BIN" -config "$WORK/scale.ini" >>"$WORK/scale-node.log" 2>>"$WORK/scale-access.log" &
  NODE_PID=$!
  until health_up $((port + 1)); do
    kill -0 "$NODE_PID" 2>/dev/null || {
      tail -20 "$WORK/scale-node.log" >&2
      exit 1
    }
    read -rt 0.005 -u "$NAP_FD" || true
  done
  t1=$(date +%s%N)
  T=$(awk -v ns=$((t1 - t0)) 'BEGIN{printf "%.3f", ns / 1e9}')
  RSS=$(awk '/^VmRSS/{print $2}' "/proc/$NODE_PID/status")
  DISK=$(awk '/^read_bytes/{printf "%d", $2 / 1024}' "/proc/$NODE_PID/io")
  local stat rest
  stat=$(<"/proc/$NODE_PID/stat")
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  CPU=$(awk -v t=$((f[11] + f[12])) -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}')
}

# wrk_get URL [SCRIPT ARGS...]: sets RPS and P99 (ms).
wrk_get() {
  local url=$1 script=${2:-$ROOT/bench/stats.lua} out line
  shift 2 2>/dev/null || shift $#
  out=$(wrk -t1 -c16 -d"${DUR}s" --timeout 10s -s "$script" "$url" -- "$@" 2>&1)
  line=$(grep '^BXSTAT' <<<"$out") || {
    say "wrk printed no figures: $out"
    exit 1
  }
  RPS=$(sed 's/.* requests=\([0-9]*\).* duration_us=\([0-9]*\).*/\1 \2/' <<<"$line" |
    awk '{printf "%.0f", $1 / ($2 / 1e6)}')
  P99=$(sed 's/.* p99_us=\([0-9.]*\).*/\1/' <<<"$line" | awk '{printf "%.2f", $1 / 1000}')
}

head -c $((1024 * 1024)) /dev/urandom >"$WORK/scale-body-1m"
cat "$ROOT/bench/stats.lua" "$ROOT/bench/range.lua" >"$WORK/scale-range.lua"

for n in $SIZES; do
  store=$DIR/store-$n
  if [[ ! -f $store/.bench-complete ]]; then
    rm -rf "$store"
    # 64-byte chunks: three files of one block each per chunk.
    need_kib=$((n * 13)) need_inodes=$((n * 3 + 100))
    if (($(df -k --output=avail "$DIR" | tail -1) < need_kib + 1048576)) ||
      (($(df --output=iavail "$DIR" | tail -1) < need_inodes)); then
      say "skipping $n chunks: not enough room in $DIR"
      continue
    fi
    say "laying out $n chunks in $store"
    python3 "$ROOT/bench/gen_store.py" "$store" "$n" 64
    touch "$store/.bench-complete"
  fi
  rm -f "$store/clean-stop.index"
  # A first full load warms the caches (and writes the index at its stop).
  say "$n chunks: warming up"
  start_timed "$store"
  stop_node
  full=""
  clean=""
  for i in 1 2; do
    rm -f "$store/clean-stop.index"
    start_timed "$store"
    if [[ -z $full ]] || awk -v a="$T" -v b="$full" 'BEGIN{exit !(a < b)}'; then
      full=$T full_rss=$RSS full_cpu=$CPU full_disk=$DISK
    fi
    stop_node
    start_timed "$store"
    if [[ -z $clean ]] || awk -v a="$T" -v b="$clean" 'BEGIN{exit !(a < b)}'; then
      clean=$T clean_rss=$RSS clean_cpu=$CPU
    fi
    stop_node
  done
  cold="—" cold_cpu="—"
  if ((CAN_DROP)); then
    start_timed "$store" cold
    cold=$T cold_cpu=$CPU
  else
    start_timed "$store"
  fi
  A="http://127.0.0.1:$PORT"
  curl -fsS -o /dev/null --data-binary @"$WORK/scale-body-1m" \
    "$A/internal/chunk/write?chunk_id=bench-range&file_id=bench&index=0"
  wrk_get "$A/internal/status"
  status_rps=$RPS status_p99=$P99
  wrk_get "$A/internal/chunk/read/bench-range" "$WORK/scale-range.lua" $((1024 * 1024))
  range_rps=$RPS range_p99=$P99
  curl -fsS -o /dev/null -X DELETE "$A/internal/chunk/delete/bench-range"
  stop_node
  say "$n chunks: full load ${full}s cpu ${full_cpu}s (${full_rss} KiB, ${full_disk} KiB read from disk), clean-stop start ${clean}s cpu ${clean_cpu}s (${clean_rss} KiB), cold ${cold}s cpu ${cold_cpu}s, status $status_rps/s p99 ${status_p99}ms, range $range_rps/s p99 ${range_p99}ms"
  echo "$n $full $full_rss $clean $clean_rss $cold $status_rps $status_p99 $range_rps $range_p99 $full_cpu $clean_cpu $cold_cpu $full_disk" >>"$OUT"
done
