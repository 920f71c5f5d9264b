#!/usr/bin/env bash
# The storage node side by side with nginx on the same work, on loopback.
#
# Starts, on free ports and in a temporary folder: the stand-in master, the
# node (release build, log level info, access log to a file) and a private
# nginx (its own prefix, configuration, pid and logs; never the system
# service) that serves the node's own chunks folder with sendfile and takes
# WebDAV PUT uploads. For the read groups (small, read, read16k, range) a
# private h2o serves the same files under the same URLs as a second peer,
# with as many threads as nginx has workers, on the same cores, with its
# own access log. Measures them, prints one table, and writes
# bench/RESULTS.md (the part between the generated-section markers) and
# bench/rps_vs_connections.png. The disk group (uploads with durable writes
# on and off, and nginx PUT) works in a second folder, on a disk file system,
# beside brindlebox-durable-floor: the least work a durable chunk write needs
# there with no server in between, and the disk's durable sequential rate.
# The tls group runs a second node over node A's folder with HTTPS on, and a
# second private nginx with an ssl server for the same files and uploads,
# both with one throwaway EC P-256 certificate for 127.0.0.1 made here by a
# throwaway authority; nginx is pinned to the suites the node negotiates.
# Every process started here is ended by its pid on exit and the temporary
# folders are removed.
#
# Beside throughput and latency, every load run records the CPU time the
# server under test spent (all its threads, nginx's master and workers, or
# h2o and its helper process):
# on a shared machine that figure moves much less than requests per second.
#
# Environment:
#   BX_BENCH_BIN      folder with brindlebox-storage and tools/, taken as it is
#                     (build/bench, built afresh before each run)
#   BX_BENCH_SECONDS  length of each wrk run (5)
#   BX_BENCH_REPEAT   runs of each throughput figure, the node's, nginx's
#                     and h2o's taking turns; the table shows the median (3)
#   BX_BENCH_ONLY     comma list of groups to run: small,read,read16k,range,
#                     upload,stream,memory,trickle,startup,disk,idle,scale,
#                     tls (all). read16k: whole reads by a client that reads
#                     16 KiB per call, as wrk-like clients do. stream: one
#                     64 MiB upload stream with the servers allowed every
#                     core (the node hashes on a thread of its own then),
#                     against the in-memory SHA-256 rate of one core. tls:
#                     the node and nginx over HTTPS (TLS 1.3, the same
#                     suite; without kTLS neither can sendfile): whole reads
#                     of the 64 MiB chunk by the C++ client over 4
#                     connections, 4 KiB random ranges by wrk over 64
#                     keep-alive connections, 1 MiB uploads on 1 and 16
#                     connections (node POST with its durable-write default,
#                     nginx WebDAV PUT), and a new connection for every
#                     request, with a full handshake (the C++ client) and
#                     with the session resumed (wrk), each with the
#                     server's CPU and the client core's busy share
#   BX_BENCH_WRK_THREADS  wrk threads at most (1: leaves the other core to
#                     the server under test)
#   BX_BENCH_CHUNKS   stored chunks for the start-up measurement (100000)
#   BX_BENCH_TMPDIR   where the temporary folder goes (/dev/shm when it has
#                     4 GiB free, so that a disk shared with other work does
#                     not decide the upload figures; else /tmp, and the
#                     upload rows say so)
#   BX_BENCH_DISK_DIR where the disk group puts its own folder: uploads with
#                     and without durable writes need a real file system
#                     (/var/tmp; the group is skipped on tmpfs or when less
#                     than 6 GiB are free there)
#   BX_BENCH_PIN=0    let the scheduler place clients and servers (pinned:
#                     servers on the first cores, clients on the core after
#                     them)
#   BX_BENCH_SERVER_CORES  cores the servers are pinned to (1, at most all but
#                     one): one server core against one client core on every
#                     machine, so that figures from machines of any size
#                     compare, and wrk's one thread is not outrun by many
#                     server cores
#   BX_BENCH_SCALE_SIZES, BX_BENCH_SCALE_DIR, BX_BENCH_SCALE_KEEP: the scale
#                     group's store sizes (1000 10000 100000 1000000), disk
#                     folder (/var/tmp/bx-bench-scale; a million chunks need
#                     about 13 GB and 3 million inodes) and whether its
#                     stores are kept for the next run (see bench/scale.sh)
#   BX_BENCH_KEEP=1   keep the temporary folder (logs) for a look afterwards
#   BX_BENCH_NO_RESULTS=1  print the table only; leave RESULTS.md and the
#                     plot alone
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BIN=${BX_BENCH_BIN:-build/bench}
DUR=${BX_BENCH_SECONDS:-5}
REPEAT=${BX_BENCH_REPEAT:-3}
ONLY=${BX_BENCH_ONLY:-all}
WRK_THREADS=${BX_BENCH_WRK_THREADS:-1}
# The servers get the first cores and the clients the one after them, so
# that where the scheduler puts them does not move the figures from run to
# run. Each server runs as many event loops as it has cores: the node by
# itself, nginx by its worker count, h2o by its thread count.
SERVER_CPU=()
CLIENT_CPU=()
SERVER_CORES=$(nproc)
if [[ ${BX_BENCH_PIN:-1} == 1 ]] && (($(nproc) >= 2)); then
  SERVER_CORES=${BX_BENCH_SERVER_CORES:-1}
  if ! [[ $SERVER_CORES =~ ^[1-9][0-9]*$ ]]; then
    echo "BX_BENCH_SERVER_CORES must be a whole number of cores, not '$SERVER_CORES'" >&2
    exit 2
  fi
  if ((SERVER_CORES > $(nproc) - 1)); then SERVER_CORES=$(($(nproc) - 1)); fi
  SERVER_CPU=(taskset -c "0-$((SERVER_CORES - 1))")
  CLIENT_CPU=(taskset -c "$SERVER_CORES")
fi
START_CHUNKS=${BX_BENCH_CHUNKS:-100000}
MIB=$((1024 * 1024))
BIG=$((64 * MIB))
CLK_TCK=$(getconf CLK_TCK)

want() { [[ $ONLY == all || ,$ONLY, == *",$1,"* ]]; }
say() { printf '[bench %4ds] %s\n' "$SECONDS" "$*" >&2; }
die() {
  say "FAILED: $*"
  exit 1
}

./scripts/install-bench-deps.sh

find_bin() {
  local name=$1 d
  for d in "$BIN" "$BIN/tools"; do
    if [[ -x $d/$name ]]; then
      echo "$d/$name"
      return
    fi
  done
}
NODE_BIN=$(find_bin brindlebox-storage)
MASTER_BIN=$(find_bin brindlebox-master-standin)
# The C++ load client, for what Python cannot drive fast enough.
CLIENT_BIN=$(find_bin brindlebox-bench-client)
# The durable-write floor the disk group holds the node against.
FLOOR_BIN=$(find_bin brindlebox-durable-floor)
need_client=0
if want read16k || want stream || want tls || want disk; then need_client=1; fi
need_floor=0
if want disk; then need_floor=1; fi
# The default folder is built every time (with nothing to do that takes a
# second or two), so that a binary older than the sources is never
# measured; a folder named in BX_BENCH_BIN is taken as it is, and built only
# when it lacks a binary.
if [[ -z ${BX_BENCH_BIN:-} ]] || [[ -z $NODE_BIN || -z $MASTER_BIN ]] ||
  { ((need_client)) && [[ -z $CLIENT_BIN ]]; } || { ((need_floor)) && [[ -z $FLOOR_BIN ]]; }; then
  say "building the bench preset"
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$(nproc)" --target brindlebox-storage brindlebox-master-standin \
    brindlebox-bench-client brindlebox-durable-floor
  NODE_BIN=$(find_bin brindlebox-storage)
  MASTER_BIN=$(find_bin brindlebox-master-standin)
  CLIENT_BIN=$(find_bin brindlebox-bench-client)
  FLOOR_BIN=$(find_bin brindlebox-durable-floor)
fi
[[ -n $NODE_BIN && -n $MASTER_BIN ]] || die "no node or stand-in master in $BIN after the build"
((need_client == 0)) || [[ -n $CLIENT_BIN ]] || die "no brindlebox-bench-client in $BIN after the build"
((need_floor == 0)) || [[ -n $FLOOR_BIN ]] || die "no brindlebox-durable-floor in $BIN after the build"
NODE_BIN=$(realpath "$NODE_BIN")
MASTER_BIN=$(realpath "$MASTER_BIN")
if [[ -n $CLIENT_BIN ]]; then CLIENT_BIN=$(realpath "$CLIENT_BIN"); fi
if [[ -n $FLOOR_BIN ]]; then FLOOR_BIN=$(realpath "$FLOOR_BIN"); fi

# --- processes and temporary folders ---------------------------------------

tmp_root=${BX_BENCH_TMPDIR:-}
if [[ -z $tmp_root ]]; then
  tmp_root=/tmp
  # The groups need about 3 GiB at their peak (a run's uploads, before they
  # are deleted, and the start-up group's store side by side).
  if [[ -d /dev/shm ]] && (($(df -k --output=avail /dev/shm | tail -1) > 4 * 1024 * 1024)); then
    tmp_root=/dev/shm
  fi
fi
WORK=$(mktemp -d "$tmp_root/bx-bench.XXXXXX")
ON_TMPFS=0
[[ $(stat -f -c %T "$WORK") == tmpfs ]] && ON_TMPFS=1
# Off tmpfs the node flushes every upload to the disk (its durable-write
# default) while nginx never flushes: the upload rows then measure the disk,
# and say so.
UP_FS_NOTE=""
if [[ $ON_TMPFS == 0 ]]; then
  UP_FS_NOTE=" [on $(stat -f -c %T "$WORK"), not tmpfs: the node flushes each upload, nginx does not]"
fi
PIDS=()
DISK=""       # the disk group's folder, when it runs
DISK_SKIP=""  # why it does not
DISK_DEV=""   # ", device (model)" under it, as far as the system says

stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[$i]}"; done
  if [[ ${BX_BENCH_KEEP:-0} == 1 ]]; then
    say "kept $WORK${DISK:+ and $DISK}"
  else
    rm -rf "$WORK"
    if [[ -n $DISK ]]; then rm -rf "$DISK"; fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Written data on a disk is flushed between runs so that one run's
# write-back does not land in the next one's figures.
settle() { if [[ $ON_TMPFS == 0 ]]; then sync; fi; }

# The disk group measures durable writes, which tmpfs makes free: its folder
# must be on a file system backed by a device. Each run is bounded to
# DISK_RUN_MAX bytes and its files are removed before the next.
DISK_RUN_MAX=$((2048 * MIB))
DISK_NEED_KIB=$((6 * 1024 * 1024))
if want disk; then
  disk_root=${BX_BENCH_DISK_DIR:-/var/tmp}
  if [[ ! -d $disk_root || ! -w $disk_root ]]; then
    DISK_SKIP="$disk_root is not a writable folder"
  elif [[ $(stat -f -c %T "$disk_root") =~ ^(tmpfs|ramfs)$ ]]; then
    DISK_SKIP="$disk_root is on $(stat -f -c %T "$disk_root"), not a disk (set BX_BENCH_DISK_DIR)"
  elif (($(df -k --output=avail "$disk_root" | tail -1) < DISK_NEED_KIB)); then
    DISK_SKIP="only $(df -k --output=avail "$disk_root" | tail -1 | awk '{printf "%.1f", $1 / 1048576}') GiB free on $disk_root, $((DISK_NEED_KIB / 1048576)) GiB needed (set BX_BENCH_DISK_DIR)"
  else
    DISK=$(mktemp -d "$disk_root/bx-bench-disk.XXXXXX")
    # stat -f names ext2, ext3 and ext4 alike; findmnt tells them apart.
    DISK_FS=$(findmnt -n -o FSTYPE -T "$DISK" 2>/dev/null || true)
    DISK_FS=${DISK_FS:-$(stat -f -c %T "$DISK")}
    # The device under the folder (a btrfs subvolume's [/path] cut off) and
    # the model of the disk it is on, from partition or mapping up.
    dev=$(findmnt -n -o SOURCE -T "$DISK" 2>/dev/null || true)
    dev=${dev%%\[*}
    model=""
    if [[ -b $dev ]]; then
      top=$dev
      for _ in 1 2 3 4; do
        up=$(lsblk -dno PKNAME "$top" 2>/dev/null | head -1 || true)
        [[ -n ${up// /} ]] || break
        top=/dev/$up
      done
      model=$(lsblk -dno MODEL "$top" 2>/dev/null | head -1 | sed 's/ *$//' || true)
    fi
    DISK_DEV=${dev:+, $dev${model:+ ($model)}}
    mkdir -p "$DISK"/nginx/{uploads,body}
  fi
  if [[ -n $DISK_SKIP ]]; then say "the disk group is skipped: $DISK_SKIP"; fi
fi

# free_port_pair
source "$ROOT/bench/ports.sh"

wait_http() {  # url, seconds, further curl options (an https URL's --cacert)
  local i
  for i in $(seq $(($2 * 20))); do
    curl -fsS -o /dev/null --max-time 1 "${@:3}" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# --- the stand-in master ----------------------------------------------------

MASTER_PORT=$(free_port_pair)
"$MASTER_BIN" -listen "127.0.0.1:$MASTER_PORT" >"$WORK/master.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$MASTER_PORT/health" 10 || die "stand-in master did not start"

# --- nodes ------------------------------------------------------------------

write_node_ini() {  # dir port max_request_size data_dir
  cat >"$1/storage.ini" <<INI
[node]
type = storage
id = bench-$(basename "$1")
listen_host = 127.0.0.1
listen_port = $2
data_dir = $4
log_dir = $1/logs

[storage]
chunk_dir =
capacity = 107374182400
master_host = 127.0.0.1
master_port = $MASTER_PORT
heartbeat_interval = 10
report_interval = 10
max_request_size = $3

[security]
enable_auth = false
enable_ip_whitelist = false

[log]
level = info
file =
INI
}

# start_node NAME MAX_REQUEST_SIZE [DATA_DIR [SYNC_WRITES]]: sets NODE_PORT
# and NODE_PID. The configuration and logs stay in the temporary folder
# wherever the data goes; SYNC_WRITES, when given, is the node's
# BX_STORAGE_SYNC_WRITES; NODE_ENV holds further NAME=value settings. The
# node runs on NODE_CPU (the servers' cores unless a group says otherwise).
# NODE_CACERT, when set, is the authority of a node started with HTTPS on:
# its health port is then asked over HTTPS.
NODE_CPU=("${SERVER_CPU[@]}")
NODE_ENV=()
NODE_CACERT=""
start_node() {
  local dir=$WORK/$1 data=${3:-$WORK/$1/data} envs=(env "${NODE_ENV[@]}") health=(http)
  if [[ -n ${4:-} ]]; then envs+=("BX_STORAGE_SYNC_WRITES=$4"); fi
  mkdir -p "$dir"
  NODE_PORT=$(free_port_pair)
  write_node_ini "$dir" "$NODE_PORT" "$2" "$data"
  # The node's log goes to standard output, its access log to standard error.
  "${NODE_CPU[@]}" "${envs[@]}" "$NODE_BIN" -config "$dir/storage.ini" >"$dir/node.log" 2>"$dir/access.log" &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
  if [[ -n $NODE_CACERT ]]; then health=(https --cacert "$NODE_CACERT"); fi
  if ! wait_http "${health[0]}://127.0.0.1:$((NODE_PORT + 1))/health" 20 "${health[@]:1}"; then
    tail -20 "$dir/node.log" >&2 || true
    die "node $1 did not start"
  fi
}

# --- nginx ------------------------------------------------------------------

NGX=$WORK/nginx
# nginx_conf PREFIX LOG SERVER: writes PREFIX/nginx.conf with what every
# private nginx here shares (one worker per server core, sendfile and
# tcp_nopush, long keep-alive, no body limit, its temporary files under
# PREFIX) around the access-log lines LOG and the server block SERVER.
nginx_conf() {
  local user_line=""
  mkdir -p "$1"/{html,uploads,tmp/body,tmp/proxy,tmp/fastcgi,tmp/uwsgi,tmp/scgi,logs}
  if [[ $(id -u) -eq 0 ]]; then user_line="user root root;"; fi
  cat >"$1/nginx.conf" <<CONF
$user_line
worker_processes $SERVER_CORES;
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
events { worker_connections 4096; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  $2
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 10000000;
  client_max_body_size 0;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  $3
}
CONF
}

start_nginx() {  # chunks folder to serve
  NGINX_PORT=$(free_port_pair)
  local disk_location=""
  # Uploads to the disk group's folder; the request bodies are spooled on
  # the same file system, so that the final rename does not become a copy.
  if [[ -n $DISK ]]; then
    disk_location="location /disk-upload/ {
      alias $DISK/nginx/uploads/;
      client_body_temp_path $DISK/nginx/body;
      dav_methods PUT DELETE;
      dav_access user:rw all:r;
    }"
  fi
  nginx_conf "$NGX" "access_log $NGX/logs/access.log;" "server {
    listen 127.0.0.1:$NGINX_PORT;
    root $NGX/html;
    location /chunks/ { alias $1/; }
    location /upload/ {
      alias $NGX/uploads/;
      dav_methods PUT DELETE;
      dav_access user:rw all:r;
    }
    $disk_location
  }"
  # Any answer will do: the small file is put in place afterwards.
  run_nginx "$NGX" "$NGINX_PORT" nginx
  NGINX_PIDS=$STARTED_PIDS
}

# run_nginx PREFIX PORT NAME: starts the private nginx configured in PREFIX
# on the server cores, waits until it answers on PORT and sets STARTED_PID
# to its master's PID and STARTED_PIDS to its master's and workers'; dies
# with its error log when it does not start.
run_nginx() {
  "${SERVER_CPU[@]}" nginx -p "$1" -e "$1/logs/error.log" -c "$1/nginx.conf" -g 'daemon off;' &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  STARTED_PIDS=$(await_server "$STARTED_PID" "$2") || {
    cat "$1/logs/error.log" >&2 || true
    die "$3 did not start"
  }
}

# await_server PID PORT: waits (10 s at most) until the server answers on
# PORT, then prints its PID and its children's, comma-separated (a master
# and its workers, or h2o and the crash handler it forks: the CPU accounting
# counts them all). Fails when the server ends or does not answer.
await_server() {
  local i child pids
  for i in $(seq 200); do
    if curl -sS -o /dev/null --max-time 1 "http://127.0.0.1:$2/" 2>/dev/null; then
      pids=$1
      for child in $(ps -o pid= --ppid "$1"); do pids="$pids,$child"; done
      echo "$pids"
      return 0
    fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# --- h2o --------------------------------------------------------------------

# The second peer for reads: h2o serves the folders nginx serves under the
# same URLs (the small file from nginx's root, chunks under /chunks/), one
# event-loop thread per server core as nginx has one worker per core, plain
# HTTP/1.1 with keep-alive as long as nginx keeps connections, and an access
# log in the same combined format. h2o 2.2 sends a file with pread and
# writev, 64 KiB at a time, where nginx uses sendfile; it answers a single
# range itself.
H2O=$WORK/h2o
start_h2o() {  # chunks folder, folder of the small file
  mkdir -p "$H2O/logs"
  H2O_PORT=$(free_port_pair)
  # Run as root h2o falls back to nobody, who cannot write the pid file or
  # the logs here nor read the node's folder: it stays root, as nginx does.
  local user_line=""
  if [[ $(id -u) -eq 0 ]]; then user_line="user: root"; fi
  cat >"$H2O/h2o.conf" <<CONF
$user_line
num-threads: $SERVER_CORES
pid-file: $H2O/h2o.pid
error-log: $H2O/logs/error.log
access-log: $H2O/logs/access.log
http1-request-timeout: 120
max-connections: 4096
listen:
  host: 127.0.0.1
  port: $H2O_PORT
hosts:
  default:
    paths:
      /chunks:
        file.dir: $1
      /:
        file.dir: $2
CONF
  "${SERVER_CPU[@]}" h2o -c "$H2O/h2o.conf" >"$H2O/logs/stdout.log" 2>&1 &
  H2O_PID=$!
  PIDS+=("$H2O_PID")
  H2O_PIDS=$(await_server "$H2O_PID" "$H2O_PORT") || {
    cat "$H2O/logs/stdout.log" "$H2O/logs/error.log" >&2 || true
    die "h2o did not start"
  }
}

# --- measuring --------------------------------------------------------------

declare -A R  # results by key
RUNS=()       # "key.figure: run1 run2 ..." lines for RESULTS.md

LOADGEN=("${CLIENT_CPU[@]}" python3 "$ROOT/bench/loadgen.py")
cat "$ROOT/bench/stats.lua" >"$WORK/stats.lua"
cat "$ROOT/bench/stats.lua" "$ROOT/bench/range.lua" >"$WORK/range.lua"

json_get() {  # json key
  python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(v[sys.argv[2]])' "$1" "$2"
}

# CPU time (user + system, all threads) of comma-separated pids, in ticks.
cpu_ticks() {
  local total=0 pid stat rest
  for pid in ${1//,/ }; do
    stat=$(<"/proc/$pid/stat")
    rest=${stat##*) }  # fields from the third on; the name may hold spaces
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
ticks_us() { awk -v t="$1" -v hz="$CLK_TCK" 'BEGIN{printf "%.0f", t * 1e6 / hz}'; }

# wrk_run KEY PIDS URL CONNS [SCRIPT [ARGS...]]: sets
# R[KEY.rps|mbps|p99|cpu|client|err]; cpu is the server's CPU microseconds
# per request, client how busy wrk kept its core (%). WRK_HEADERS holds
# further -H options for every request.
WRK_HEADERS=()
wrk_run() {
  local key=$1 pids=$2 url=$3 conns=$4 script=${5:-$WORK/stats.lua}
  shift 5 2>/dev/null || shift $#
  local threads=$((conns < WRK_THREADS ? conns : WRK_THREADS))
  local out line t0 t1 client_s
  t0=$(cpu_ticks "$pids")
  # wrk's own CPU time comes from the shell that ran it (times, last line:
  # its children's user and system time). A wrk thread whose core is near
  # 100% busy sets the pace itself, whatever the server could do.
  out=$(
    "${CLIENT_CPU[@]}" wrk -t"$threads" -c"$conns" -d"${DUR}s" --timeout 10s "${WRK_HEADERS[@]}" -s "$script" \
      "$url" -- "$@" 2>&1
    st=$?
    times
    exit $st
  ) || die "wrk $url: $out"
  t1=$(cpu_ticks "$pids")
  line=$(grep '^BXSTAT' <<<"$out") || die "wrk $url printed no figures: $out"
  client_s=$(tail -1 <<<"$out" |
    awk '{t = 0; for (i = 1; i <= 2; i++) {split($i, a, "m"); sub("s", "", a[2]); t += a[1] * 60 + a[2]}; print t}')
  eval "$(sed 's/^BXSTAT //; s/\([a-z_0-9]*\)=/local w_\1=/g' <<<"$line")"
  R[$key.rps]=$(awk -v n="$w_requests" -v d="$w_duration_us" 'BEGIN{printf "%.0f", n/(d/1e6)}')
  R[$key.mbps]=$(awk -v b="$w_bytes" -v d="$w_duration_us" 'BEGIN{printf "%.0f", b/(d/1e6)/1e6}')
  R[$key.p99]=$(awk -v p="$w_p99_us" 'BEGIN{printf "%.2f", p/1000}')
  R[$key.cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v n="$w_requests" 'BEGIN{printf "%.1f", n ? us/n : 0}')
  R[$key.client]=$(awk -v c="$client_s" -v d="$w_duration_us" 'BEGIN{printf "%.0f", d ? 100 * c / (d / 1e6) : 0}')
  R[$key.err]=$((w_err_status + w_err_connect + w_err_read + w_err_write + w_err_timeout))
  say "$(printf '%-22s c=%-4s %8s req/s  p99 %7s ms  %6s MB/s  cpu %8s us/req  wrk %3s%% busy  errors %s' "$key" \
    "$conns" "${R[$key.rps]}" "${R[$key.p99]}" "${R[$key.mbps]}" "${R[$key.cpu]}" "${R[$key.client]}" "${R[$key.err]}")"
}

# The hashing limit, two ways: openssl dgst over the same bytes from the
# temporary folder (enough copies that its start-up does not count), best of
# three, and openssl speed hashing blocks of the same size in memory on one
# core.
hash_rate() {  # file copies
  local files=() i best=0 t0 t1 rate
  for ((i = 0; i < $2; i++)); do files+=("$1"); done
  for i in 1 2 3; do
    t0=$(date +%s%N)
    openssl dgst -sha256 "${files[@]}" >/dev/null
    t1=$(date +%s%N)
    rate=$(awk -v b="$(($(stat -c %s "$1") * $2))" -v ns="$((t1 - t0))" 'BEGIN{printf "%.0f", b/(ns/1e9)/1e6}')
    if ((rate > best)); then best=$rate; fi
  done
  echo "$best"
}
speed_rate() {  # block bytes -> MB/s
  openssl speed -evp sha256 -bytes "$1" -seconds 2 2>/dev/null |
    awk '/^sha256/ {v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1e6}'
}

median() {  # numbers... -> their median
  printf '%s\n' "$@" | sort -g |
    awk '{a[NR] = $1} END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# Shared machines are noisy: every figure is measured REPEAT times, the
# node's and the peers' runs taking turns, and the median is kept. The single
# runs stay in R[KEY#n.*] and are listed in RESULTS.md.
keep_median() {  # key figures...
  local key=$1 f r vals fmt
  shift
  for f in "$@"; do
    vals=()
    for ((r = 1; r <= REPEAT; r++)); do vals+=("${R[$key#$r.$f]}"); done
    case $f in
      cpu) fmt=%.1f ;;
      p50 | p99 | *_cpu) fmt=%.2f ;;
      *) fmt=%.0f ;;
    esac
    R[$key.$f]=$(printf "$fmt" "$(median "${vals[@]}")")
    RUNS+=("$key.$f: ${vals[*]}")
  done
}

# R[KEY.err]: the errors of KEY's REPEAT runs together.
sum_errors() {  # key
  local r e=0
  for ((r = 1; r <= REPEAT; r++)); do e=$((e + ${R[$1#$r.err]})); done
  R[$1.err]=$e
}

# wrk_set "KEY PIDS URL CONNS [SCRIPT ARGS...]"...: each spec REPEAT times, in turns.
wrk_set() {
  local r spec parts key e
  for ((r = 1; r <= REPEAT; r++)); do
    for spec in "$@"; do
      read -r -a parts <<<"$spec"
      wrk_run "${parts[0]}#$r" "${parts[@]:1}"
    done
  done
  for spec in "$@"; do
    key=${spec%% *}
    keep_median "$key" rps mbps p99 cpu client
    sum_errors "$key"
  done
}

# Load on the machine: other work on it skews every figure.
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

say "node $NODE_BIN, wrk runs of ${DUR}s x $REPEAT, workdir $WORK"
start_node node-a 104857600
NODE_A_PORT=$NODE_PORT
NODE_A_PID=$NODE_PID
NODE_A_DATA=$WORK/node-a/data
A="http://127.0.0.1:$NODE_A_PORT"

# The same bytes for both servers: a 64 MiB chunk and a small one are
# uploaded through the node; nginx serves the node's chunks folder.
head -c "$BIG" /dev/urandom >"$WORK/body-64m"
head -c "$MIB" /dev/urandom >"$WORK/body-1m"
head -c 4096 /dev/urandom >"$WORK/body-4k"
curl -fsS -o /dev/null --data-binary @"$WORK/body-64m" "$A/internal/chunk/write?chunk_id=bench-64m&file_id=bench&index=0" ||
  die "upload of the 64 MiB chunk"
curl -fsS -o /dev/null --data-binary @"$WORK/body-4k" "$A/internal/chunk/write?chunk_id=bench-small&file_id=bench&index=1" ||
  die "upload of the small chunk"
start_nginx "$NODE_A_DATA/chunks"
# nginx's small file is the node's own status reply, byte for byte.
curl -fsS "$A/internal/status" >"$NGX/html/status.json"
cmp -s "$WORK/body-64m" <(curl -fsS "http://127.0.0.1:$NGINX_PORT/chunks/bench-64m.dat") ||
  die "nginx does not serve the node's chunk"
X="http://127.0.0.1:$NGINX_PORT"

# h2o serves the same small file and chunks under the same URLs, byte for
# byte, whole and in ranges.
if want small || want read || want read16k || want range; then
  start_h2o "$NODE_A_DATA/chunks" "$NGX/html"
  H="http://127.0.0.1:$H2O_PORT"
  cmp -s "$NGX/html/status.json" <(curl -fsS "$H/status.json") || die "h2o does not serve the small file"
  cmp -s "$WORK/body-64m" <(curl -fsS "$H/chunks/bench-64m.dat") || die "h2o does not serve the node's chunk"
  cmp -s <(tail -c +$((MIB + 1)) "$WORK/body-64m" | head -c 4096) \
    <(curl -fsS -H "Range: bytes=$MIB-$((MIB + 4095))" "$H/chunks/bench-64m.dat") ||
    die "h2o does not serve a range of the node's chunk"
fi

# What checking every read against the block checksums costs: a second node
# over node A's folder with the check switched off, measured in turn with
# node A and nginx in the read and range groups (each node idles while the
# other is measured).
if want read || want read16k || want range; then
  NODE_ENV=(BX_STORAGE_VERIFY_READS=false)
  start_node node-nocheck 104857600 "$NODE_A_DATA"
  NODE_ENV=()
  NOCHECK_PORT=$NODE_PORT
  NOCHECK_PID=$NODE_PID
  N="http://127.0.0.1:$NOCHECK_PORT"
fi

CONNS=(1 16 64 256)
if want small; then
  say "1. small requests"
  for c in "${CONNS[@]}"; do
    wrk_set "status.$c $NODE_A_PID $A/internal/status $c" \
      "nginx_small.$c $NGINX_PIDS $X/status.json $c" \
      "h2o_small.$c $H2O_PIDS $H/status.json $c" \
      "checksum.$c $NODE_A_PID $A/internal/chunk/checksum/bench-small $c"
  done
fi

if want read; then
  say "2. whole reads of a 64 MiB chunk"
  # wrk reads 8 KiB per system call and tops out near 1 GB/s here, below
  # either server: the download client reads 1 MiB at a time.
  read_one() {  # key pids port path
    local out t0 t1 n
    t0=$(cpu_ticks "$2")
    out=$("${LOADGEN[@]}" --port "$3" download --path "$4" --conns 4 --duration "$DUR")
    t1=$(cpu_ticks "$2")
    n=$(json_get "$out" requests)
    R[$1.rps]=$(awk -v n="$n" -v s="$(json_get "$out" seconds)" 'BEGIN{printf "%.1f", n/s}')
    R[$1.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    R[$1.cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v n="$n" 'BEGIN{printf "%.1f", n ? us/n : 0}')
    R[$1.err]=$(json_get "$out" errors)
    if [[ ${R[$1.err]} -ne 0 ]]; then say "$1 errors: $(json_get "$out" first_error)"; fi
    say "$(printf '%-20s c=4 %6s MB/s  cpu %8s us/read  errors %s' "$1" "${R[$1.mbps]}" "${R[$1.cpu]}" "${R[$1.err]}")"
  }
  for ((r = 1; r <= REPEAT; r++)); do
    read_one "read.node#$r" "$NODE_A_PID" "$NODE_A_PORT" /internal/chunk/read/bench-64m
    read_one "read.nginx#$r" "$NGINX_PIDS" "$NGINX_PORT" /chunks/bench-64m.dat
    read_one "read.h2o#$r" "$H2O_PIDS" "$H2O_PORT" /chunks/bench-64m.dat
    read_one "read.nocheck#$r" "$NOCHECK_PID" "$NOCHECK_PORT" /internal/chunk/read/bench-64m
  done
  for key in read.node read.nginx read.h2o read.nocheck; do
    keep_median "$key" mbps cpu
    sum_errors "$key"
  done
fi

if want read16k; then
  say "2b. whole reads of a 64 MiB chunk, 16 KiB per read call"
  # Clients that read 16 KiB per call (wrk-like ones) make the server send
  # into a socket drained in small steps. Python spends too long per call to
  # keep up at that size: the C++ client reads, one thread per connection,
  # and has the kernel drop the bytes instead of copying them out (the same
  # calls of the same size for about 40% less client CPU). It reports its
  # own CPU time: a client core busy near 100% would mean the client, not
  # the server, set the figure.
  read16k_one() {  # key pids port path
    local out t0 t1 n
    t0=$(cpu_ticks "$2")
    out=$("${CLIENT_CPU[@]}" "$CLIENT_BIN" download -port "$3" -path "$4" -conns 4 -seconds "$DUR" -recv 16384 \
      -discard 1) ||
      die "download client: $out"
    t1=$(cpu_ticks "$2")
    n=$(json_get "$out" requests)
    R[$1.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    R[$1.cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v n="$n" 'BEGIN{printf "%.1f", n ? us/n : 0}')
    R[$1.client]=$(awk -v c="$(json_get "$out" client_cpu_s)" -v s="$(json_get "$out" seconds)" \
      'BEGIN{printf "%.0f", s ? 100 * c / s : 0}')
    R[$1.client_cpu]=$(awk -v c="$(json_get "$out" client_cpu_s)" -v b="$(json_get "$out" bytes)" \
      'BEGIN{printf "%.2f", b ? c / (b / 1e9) : 0}')
    R[$1.per_call]=$(json_get "$out" bytes_per_recv)
    R[$1.err]=$(json_get "$out" errors)
    if [[ ${R[$1.err]} -ne 0 ]]; then say "$1 errors: $(json_get "$out" first_error)"; fi
    say "$(printf '%-20s c=4 %6s MB/s  cpu %8s us/read  client core %3s%% busy, %s bytes per recv  errors %s' \
      "$1" "${R[$1.mbps]}" "${R[$1.cpu]}" "${R[$1.client]}" "${R[$1.per_call]}" "${R[$1.err]}")"
  }
  for ((r = 1; r <= REPEAT; r++)); do
    read16k_one "read16k.node#$r" "$NODE_A_PID" "$NODE_A_PORT" /internal/chunk/read/bench-64m
    read16k_one "read16k.nginx#$r" "$NGINX_PIDS" "$NGINX_PORT" /chunks/bench-64m.dat
    read16k_one "read16k.h2o#$r" "$H2O_PIDS" "$H2O_PORT" /chunks/bench-64m.dat
    read16k_one "read16k.nocheck#$r" "$NOCHECK_PID" "$NOCHECK_PORT" /internal/chunk/read/bench-64m
  done
  for key in read16k.node read16k.nginx read16k.h2o read16k.nocheck; do
    keep_median "$key" mbps cpu client client_cpu
    sum_errors "$key"
  done
fi

if want range; then
  say "3. 4 KiB range reads at random offsets"
  wrk_set "range.node $NODE_A_PID $A/internal/chunk/read/bench-64m 64 $WORK/range.lua $BIG" \
    "range.nginx $NGINX_PIDS $X/chunks/bench-64m.dat 64 $WORK/range.lua $BIG" \
    "range.h2o $H2O_PIDS $H/chunks/bench-64m.dat 64 $WORK/range.lua $BIG" \
    "range.nocheck $NOCHECK_PID $N/internal/chunk/read/bench-64m 64 $WORK/range.lua $BIG"
fi

if want upload; then
  say "4. uploads"
  R[sha.1m]=$(hash_rate "$WORK/body-1m" 256)
  R[sha.64m]=$(hash_rate "$WORK/body-64m" 4)
  R[speed.1m]=$(speed_rate "$MIB")
  R[speed.64m]=$(speed_rate "$BIG")
  say "openssl dgst -sha256: 1 MiB files ${R[sha.1m]} MB/s, 64 MiB files ${R[sha.64m]} MB/s;" \
    "openssl speed: ${R[speed.1m]} / ${R[speed.64m]} MB/s"

  upload_one() {  # key#run side port method path body max dur pids
    local out t0 t1 errs
    settle
    t0=$(cpu_ticks "$9")
    out=$("${LOADGEN[@]}" --port "$3" upload --method "$4" --conns 2 --path "$5" \
      --body-file "$6" --duration "$8" --max-count "$7")
    t1=$(cpu_ticks "$9")
    R[$1.$2]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    # CPU seconds the server spent per GB received.
    R[$1.${2}_cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v b="$(json_get "$out" bytes)" \
      'BEGIN{printf "%.2f", b ? us / 1e6 / (b / 1e9) : 0}')
    UP_DONE=$(json_get "$out" requests)
    errs=$(json_get "$out" errors)
    UP_DONE=$((UP_DONE + errs))
    R[${1%#*}.${2}_err]=$((${R[${1%#*}.${2}_err]:-0} + errs))
    if [[ $errs -ne 0 ]]; then say "$2 upload errors: $(json_get "$out" first_error)"; fi
  }
  upload_pair() {  # size-tag body max_count duration run
    local tag=$1-r$5 key=up$1#$5
    upload_one "$key" node "$NODE_A_PORT" POST \
      "/internal/chunk/write?chunk_id=$tag-{n}&file_id=bench&index={n}" "$2" "$3" "$4" "$NODE_A_PID"
    "${LOADGEN[@]}" --port "$NODE_A_PORT" delete --path "/internal/chunk/delete/$tag-{n}" \
      --count "$UP_DONE" >/dev/null
    upload_one "$key" nginx "$NGINX_PORT" PUT "/upload/$tag-{n}.dat" "$2" "$3" "$4" "$NGINX_PIDS"
    rm -f "$NGX"/uploads/*
    say "upload $tag: node ${R[$key.node]} MB/s (${R[$key.node_cpu]} CPU s/GB)," \
      "nginx PUT ${R[$key.nginx]} MB/s (${R[$key.nginx_cpu]} CPU s/GB)"
  }
  # Bounded in count as well as time, so that a fast run does not fill the
  # temporary folder; each run's chunks are deleted before the next.
  for ((r = 1; r <= REPEAT; r++)); do
    upload_pair 1m "$WORK/body-1m" 2000 "$DUR" "$r"
    upload_pair 64m "$WORK/body-64m" 32 "$((DUR * 2))" "$r"
  done
  keep_median up1m node nginx node_cpu nginx_cpu
  keep_median up64m node nginx node_cpu nginx_cpu
fi

if want stream; then
  say "4b. one 64 MiB upload stream, the servers on every core"
  # With a second core the node hashes a body on a thread of its own while
  # its I/O thread receives, so here it runs on the servers' cores and the
  # client's (every core of a two-core machine; the same set on a larger
  # one, so that the figures compare), and nginx is let onto the same cores
  # for this group (one worker takes the one connection either way). The
  # client keeps its core. The same client also pushes into a sink that
  # drops the bodies: the figure a server could reach at best on this
  # machine, and the proof that the client is not the limit.
  STREAM_CPUS=$(taskset -cp $$ | sed 's/.*: *//')
  NODE_CPU=()
  if ((${#SERVER_CPU[@]})); then
    STREAM_CPUS=0-$SERVER_CORES
    NODE_CPU=(taskset -c "$STREAM_CPUS")
  fi
  STREAM_MAX=$((4096 * MIB / BIG))  # bytes per run bounded, as in group 4
  start_node node-stream 104857600
  STREAM_NODE_CPU=("${NODE_CPU[@]}")
  NODE_CPU=("${SERVER_CPU[@]}")
  STREAM_PORT=$NODE_PORT
  STREAM_PID=$NODE_PID
  nginx_cpus() {  # cpu list, for nginx's master and workers
    local pid
    for pid in ${NGINX_PIDS//,/ }; do taskset -a -cp "$1" "$pid" >/dev/null || die "taskset nginx $pid"; done
  }
  if ((${#SERVER_CPU[@]})); then nginx_cpus "$STREAM_CPUS"; fi
  if [[ -z ${R[speed.1m]:-} ]]; then R[speed.1m]=$(speed_rate "$MIB"); fi
  say "openssl speed -evp sha256, 1 MiB blocks: ${R[speed.1m]} MB/s"
  SINK_PORT=$(free_port_pair)
  # The sink runs where the node does here, and ends by itself after a
  # bound, in case this script cannot stop it.
  "${STREAM_NODE_CPU[@]}" "$CLIENT_BIN" sink -port "$SINK_PORT" -seconds $((REPEAT * DUR * 8 + 120)) \
    2>"$WORK/sink.log" &
  SINK_PID=$!
  PIDS+=("$SINK_PID")
  wait_http "http://127.0.0.1:$SINK_PORT/" 10 || die "the upload sink did not start"

  stream_one() {  # side run -> R[stream.SIDE#RUN.mbps|gb_cpu|client]
    local key=stream.$1#$2 tag=s-r$2 port pids method path out t0 t1 errs
    case $1 in
      node) port=$STREAM_PORT pids=$STREAM_PID method=POST path="/internal/chunk/write?chunk_id=$tag-{n}&file_id=bench&index={n}" ;;
      nginx) port=$NGINX_PORT pids=$NGINX_PIDS method=PUT path="/upload/$tag-{n}.dat" ;;
      sink) port=$SINK_PORT pids=$SINK_PID method=POST path="/sink/$tag-{n}" ;;
    esac
    settle
    t0=$(cpu_ticks "$pids")
    out=$("${CLIENT_CPU[@]}" "$CLIENT_BIN" upload -port "$port" -method "$method" -path "$path" \
      -body "$WORK/body-64m" -conns 1 -seconds $((DUR * 2)) -max-count "$STREAM_MAX") || die "upload client: $out"
    t1=$(cpu_ticks "$pids")
    R[$key.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    R[$key.gb_cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v b="$(json_get "$out" bytes)" \
      'BEGIN{printf "%.2f", b ? us / 1e6 / (b / 1e9) : 0}')
    R[$key.client]=$(awk -v c="$(json_get "$out" client_cpu_s)" -v s="$(json_get "$out" seconds)" \
      'BEGIN{printf "%.0f", s ? 100 * c / s : 0}')
    R[$key.client_cpu]=$(awk -v c="$(json_get "$out" client_cpu_s)" -v b="$(json_get "$out" bytes)" \
      'BEGIN{printf "%.2f", b ? c / (b / 1e9) : 0}')
    errs=$(json_get "$out" errors)
    R[stream.$1.err]=$((${R[stream.$1.err]:-0} + errs))
    if [[ $errs -ne 0 ]]; then say "$key upload errors: $(json_get "$out" first_error)"; fi
    case $1 in
      node) "${LOADGEN[@]}" --port "$STREAM_PORT" delete --path "/internal/chunk/delete/$tag-{n}" \
        --count "$(($(json_get "$out" requests) + errs))" >/dev/null ;;
      nginx) rm -f "$NGX"/uploads/* ;;
    esac
    say "$(printf '%-18s c=1 %6s MB/s  cpu %6s s/GB  client core %3s%% busy  errors %s' "$key" \
      "${R[$key.mbps]}" "${R[$key.gb_cpu]}" "${R[$key.client]}" "$errs")"
  }
  for ((r = 1; r <= REPEAT; r++)); do
    for side in node nginx sink; do stream_one "$side" "$r"; done
  done
  for side in node nginx sink; do keep_median "stream.$side" mbps gb_cpu client client_cpu; done
  stop_pid "$SINK_PID"
  stop_pid "$STREAM_PID"
  if ((${#SERVER_CPU[@]})); then nginx_cpus "${SERVER_CPU[2]}"; fi
fi

# A fresh node without a request-size limit for memory and slow uploads.
if want memory || want trickle; then
  start_node node-b 0
  NODE_B_PORT=$NODE_PORT
  NODE_B_PID=$NODE_PID
  B="http://127.0.0.1:$NODE_B_PORT"
fi

if want memory; then
  say "5. memory"
  sleep 1
  out=$("${LOADGEN[@]}" --port "$NODE_B_PORT" idle --pids "$NODE_B_PID" --count 1000 --path /internal/status)
  R[mem.idle]=$(json_get "$out" rss_idle_kib)
  R[mem.conns]=$(json_get "$out" rss_conns_kib)
  R[mem.open]=$(json_get "$out" still_open)
  out=$("${LOADGEN[@]}" --port "$NGINX_PORT" idle --pids "$NGINX_PIDS" --count 1000 --path /status.json)
  R[mem.nginx_idle]=$(json_get "$out" rss_idle_kib)
  R[mem.nginx_conns]=$(json_get "$out" rss_conns_kib)
  R[mem.nginx_open]=$(json_get "$out" still_open)
  say "RSS idle: node ${R[mem.idle]} KiB, nginx ${R[mem.nginx_idle]} KiB; with 1000 connections:" \
    "node ${R[mem.conns]} KiB (${R[mem.open]} open), nginx ${R[mem.nginx_conns]} KiB (${R[mem.nginx_open]} open)"
  settle
  out=$("${LOADGEN[@]}" --port "$NODE_B_PORT" big --pids "$NODE_B_PID" \
    --path "/internal/chunk/write?chunk_id=big-1g&file_id=bench&index=0" --size $((1024 * MIB)))
  [[ $(json_get "$out" status) == 200 ]] || die "1 GiB upload to the node: $out"
  R[mem.big]=$(json_get "$out" growth_kib)
  R[mem.big_mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
  curl -fsS -o /dev/null -X DELETE "$B/internal/chunk/delete/big-1g"
  settle
  out=$("${LOADGEN[@]}" --port "$NGINX_PORT" big --pids "$NGINX_PIDS" --method PUT \
    --path "/upload/big-1g.dat" --size $((1024 * MIB)))
  [[ $(json_get "$out" status) =~ ^20[01]$ ]] || die "1 GiB upload to nginx: $out"
  R[mem.nginx_big]=$(json_get "$out" growth_kib)
  R[mem.nginx_big_mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
  rm -f "$NGX"/uploads/*
  say "1 GiB upload: node growth ${R[mem.big]} KiB at ${R[mem.big_mbps]} MB/s," \
    "nginx ${R[mem.nginx_big]} KiB at ${R[mem.nginx_big_mbps]} MB/s"
fi

if want trickle; then
  say "6a. status latency during a slow upload"
  trickle_p99() {  # key server-pids port upload-method upload-path status-url
    local tpid
    "${LOADGEN[@]}" --port "$3" trickle --method "$4" --path "$5" --seconds "$((DUR + 3))" \
      >"$WORK/trickle-$1.json" &
    tpid=$!
    PIDS+=("$tpid")
    sleep 1
    wrk_run "$1" "$2" "$6" 16
    wait "$tpid" || die "trickle upload client failed"
    [[ $(json_get "$(cat "$WORK/trickle-$1.json")" status) =~ ^20[01]$ ]] ||
      die "trickle upload: $(cat "$WORK/trickle-$1.json")"
  }
  trickle_p99 trickle.node "$NODE_B_PID" "$NODE_B_PORT" POST \
    "/internal/chunk/write?chunk_id=trickle-1&file_id=bench&index=0" "$B/internal/status"
  trickle_p99 trickle.nginx "$NGINX_PIDS" "$NGINX_PORT" PUT "/upload/trickle-1.dat" "$X/status.json"
fi

if want memory || want trickle; then stop_pid "$NODE_B_PID"; fi

if want startup; then
  say "6b. start-up with $START_CHUNKS stored chunks (generating them)"
  mkdir -p "$WORK/node-c"
  python3 "$ROOT/bench/gen_store.py" "$WORK/node-c/data" "$START_CHUNKS" 1024
  port=$(free_port_pair)
  write_node_ini "$WORK/node-c" "$port" 104857600 "$WORK/node-c/data"
  times=()
  for i in 1 2 3; do
    # The full load every time: the clean-stop index that the previous
    # run's stop wrote is the scale group's business.
    rm -f "$WORK/node-c/data/clean-stop.index"
    out=$("${LOADGEN[@]}" --port "$port" startup --health-port $((port + 1)) \
      --check-port "$port" --check-path /internal/status --check-key data.chunk_count \
      --stdout "$WORK/node-c/node.log" --stderr "$WORK/node-c/access.log" -- \
      "${SERVER_CPU[@]}" "$NODE_BIN" -config "$WORK/node-c/storage.ini")
    [[ $(json_get "$out" figure) == "$START_CHUNKS" ]] || die "start-up run: $out"
    times+=("$(json_get "$out" seconds | xargs printf '%.3f')")
  done
  R[startup]=$(printf '%.3f' "$(median "${times[@]}")")
  RUNS+=("startup.seconds: ${times[*]}")
  say "start-up times: ${times[*]} s (median ${R[startup]} s)"
  rm -rf "$WORK/node-c/data"
fi

if want scale; then
  say "9. start-up and memory against the number of stored chunks"
  BX_BENCH_SECONDS=$DUR "$ROOT/bench/scale.sh" "$NODE_BIN" "$MASTER_PORT" "$WORK/scale" "$WORK/scale.dat" ||
    die "the scale group"
fi

if want disk && [[ -n $DISK ]]; then
  say "7. uploads to disk ($DISK_FS$DISK_DEV, $DISK): durable writes on and off, nginx PUT, the durable-write floor"
  # One core's hashing rate, for the CPU the node spends besides hashing.
  if [[ -z ${R[speed.1m]:-} ]]; then R[speed.1m]=$(speed_rate "$MIB"); fi
  if [[ -z ${R[speed.64m]:-} ]]; then R[speed.64m]=$(speed_rate "$BIG"); fi
  # Two nodes with their chunks in the disk folder, one flushing every
  # write before it answers and one leaving the bytes to write-back.
  start_node node-sync 104857600 "$DISK/node-sync" true
  SYNC_PORT=$NODE_PORT
  SYNC_PID=$NODE_PID
  start_node node-nosync 104857600 "$DISK/node-nosync" false
  NOSYNC_PORT=$NODE_PORT
  NOSYNC_PID=$NODE_PID

  # disk_ready KEY: before the run KEY, the file system's write-back is
  # flushed and a run of DISK_RUN_MAX bytes must fit. The clean cached pages
  # are dropped too (as root): ext4 without a journal passes over every
  # inode freed in the last minute whose table block is still cached, on
  # each file it creates, so the previous run's thousands of deletes would
  # otherwise cost the next run's creates (about 10% of the node's CPU with
  # 1 MiB chunks), a cost set by the order of the runs, not by the server.
  disk_ready() {
    sync -f "$DISK"
    if [[ -w /proc/sys/vm/drop_caches ]]; then echo 1 >/proc/sys/vm/drop_caches; fi
    if (($(df -k --output=avail "$DISK" | tail -1) < DISK_RUN_MAX / 1024 + 1048576)); then
      die "less than $((DISK_RUN_MAX / MIB + 1024)) MiB left on $DISK before $1"
    fi
  }

  # disk_upload WORKLOAD SIDE RUN CONNS BODY MAX_COUNT SECONDS: one run into
  # R[disk.WORKLOAD.SIDE#RUN.mbps|gb_cpu|p50|p99]; SIDE is on, off or nginx.
  # The C++ client sends: the floor has no client at all, and the Python
  # one adds half a millisecond between one connection's uploads.
  # The uploaded files are removed afterwards and the file system synced
  # before the next run, so that neither the space nor the write-back of
  # one run reaches the next.
  disk_upload() {
    local base=disk.$1.$2 conns=$4 body=$5 max=$6 dur=$7
    local key=disk.$1.$2#$3 tag=d$1-$2-r$3 port pids method path out t0 t1 errs v f
    case $2 in
      on) port=$SYNC_PORT pids=$SYNC_PID method=POST ;;
      off) port=$NOSYNC_PORT pids=$NOSYNC_PID method=POST ;;
      nginx) port=$NGINX_PORT pids=$NGINX_PIDS method=PUT ;;
    esac
    if [[ $2 == nginx ]]; then
      path="/disk-upload/$tag-{n}.dat"
    else
      path="/internal/chunk/write?chunk_id=$tag-{n}&file_id=bench&index={n}"
    fi
    disk_ready "$key"
    t0=$(cpu_ticks "$pids")
    out=$("${CLIENT_CPU[@]}" "$CLIENT_BIN" upload -port "$port" -method "$method" -conns "$conns" \
      -path "$path" -body "$body" -seconds "$dur" -max-count "$max")
    t1=$(cpu_ticks "$pids")
    R[$key.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    R[$key.gb_cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v b="$(json_get "$out" bytes)" \
      'BEGIN{printf "%.2f", b ? us / 1e6 / (b / 1e9) : 0}')
    for f in p50 p99; do
      v=$(json_get "$out" "${f}_ms")  # None when no upload succeeded
      R[$key.$f]=$(printf '%.2f' "$([[ $v == None ]] && echo 0 || echo "$v")")
    done
    errs=$(json_get "$out" errors)
    R[$base.err]=$((${R[$base.err]:-0} + errs))
    if [[ $errs -ne 0 ]]; then say "$key upload errors: $(json_get "$out" first_error)"; fi
    if [[ $2 == nginx ]]; then
      find "$DISK/nginx/uploads" -type f -delete
    else
      "${LOADGEN[@]}" --port "$port" delete --conns 4 --path "/internal/chunk/delete/$tag-{n}" \
        --count "$(($(json_get "$out" requests) + errs))" >/dev/null
    fi
    say "$(printf '%-22s c=%-3s %6s MB/s  p50 %8s ms  p99 %8s ms  cpu %6s s/GB  errors %s' "$key" "$conns" \
      "${R[$key.mbps]}" "${R[$key.p50]}" "${R[$key.p99]}" "${R[$key.gb_cpu]}" "$errs")"
  }
  # disk_floor WORKLOAD RUN STREAMS BODY MAX_COUNT SECONDS: a workload's
  # chunks written durably with no server, a stream for each connection,
  # into R[disk.WORKLOAD.floor#RUN.mbps|p50|p99]. It runs on the servers'
  # cores, as the node does, and removes its own files.
  disk_floor() {
    local key=disk.$1.floor#$2 out f
    disk_ready "$key"
    out=$("${SERVER_CPU[@]}" "$FLOOR_BIN" --dir "$DISK/floor" --size "$(stat -c %s "$4")" \
      --streams "$3" --max-count "$5" --duration "$6") || die "the durable-write floor, $key"
    R[$key.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    for f in p50 p99; do R[$key.$f]=$(json_get "$out" "${f}_ms" | xargs printf '%.2f'); done
    say "$(printf '%-22s s=%-3s %6s MB/s  p50 %8s ms  p99 %8s ms' "$key" "$3" \
      "${R[$key.mbps]}" "${R[$key.p50]}" "${R[$key.p99]}")"
  }
  # disk_sequential RUN: DISK_RUN_MAX bytes in one file and one fdatasync at
  # the end, into R[disk.seq#RUN.mbps]: the disk's durable sequential rate.
  disk_sequential() {
    local key=disk.seq#$1 out
    disk_ready "$key"
    out=$("${SERVER_CPU[@]}" "$FLOOR_BIN" --dir "$DISK/floor" --sequential "$DISK_RUN_MAX") ||
      die "the durable sequential write, $key"
    R[$key.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    say "$(printf '%-22s %6s MB/s' "$key" "${R[$key.mbps]}")"
  }
  # Workload, connections, body, runs bounded in count (DISK_RUN_MAX bytes)
  # as well as in time.
  DISK_LOADS=("1m1 1 $WORK/body-1m $((DISK_RUN_MAX / MIB)) $DUR"
    "1m16 16 $WORK/body-1m $((DISK_RUN_MAX / MIB)) $DUR"
    "64m2 2 $WORK/body-64m $((DISK_RUN_MAX / BIG)) $((DUR * 2))"
    "64m8 8 $WORK/body-64m $((DISK_RUN_MAX / BIG)) $((DUR * 2))")
  for ((r = 1; r <= REPEAT; r++)); do
    for spec in "${DISK_LOADS[@]}"; do
      read -r w c body max dur <<<"$spec"
      for side in on off nginx; do disk_upload "$w" "$side" "$r" "$c" "$body" "$max" "$dur"; done
      disk_floor "$w" "$r" "$c" "$body" "$max" "$dur"
    done
    disk_sequential "$r"
  done
  for spec in "${DISK_LOADS[@]}"; do
    for side in on off nginx; do keep_median "disk.${spec%% *}.$side" mbps gb_cpu p50 p99; done
    keep_median "disk.${spec%% *}.floor" mbps p50 p99
  done
  keep_median disk.seq mbps
  stop_pid "$SYNC_PID"
  stop_pid "$NOSYNC_PID"
fi

if want idle; then
  # As many idle keep-alive connections as the descriptor limit lets both
  # the node and the client hold, up to 50,000 (the hard limit cannot be
  # raised without CAP_SYS_RESOURCE; the node raises its soft limit itself).
  hard=$(ulimit -Hn)
  IDLE_COUNT=50000
  if [[ $hard != unlimited ]] && ((hard - 2000 < IDLE_COUNT)); then IDLE_COUNT=$((hard - 2000)); fi
  say "8. $IDLE_COUNT idle keep-alive connections (descriptor hard limit $hard)"
  start_node node-idle 104857600
  sleep 1
  out=$("${LOADGEN[@]}" --port "$NODE_PORT" idle --pids "$NODE_PID" --count "$IDLE_COUNT" \
    --sources 4 --probe 100 --path /internal/status)
  for k in rss_idle_kib rss_conns_kib still_open errors maps_idle maps_conns fresh_p50_ms fresh_max_ms open_seconds; do
    R[idle.$k]=$(json_get "$out" "$k")
  done
  RUNS+=("idle: $out")
  say "idle: $out"
  stop_pid "$NODE_PID"
fi

if want tls; then
  say "10. HTTPS: the node and nginx over TLS"
  # A throwaway authority and one server certificate for 127.0.0.1 and
  # localhost (EC P-256, as a deployment would choose for cheap handshakes),
  # the same certificate and key for both servers.
  TLS_DIR=$WORK/tls
  TLS_CA=$TLS_DIR/ca.pem
  mkdir -p "$TLS_DIR"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=brindlebox bench throwaway CA" -keyout "$TLS_DIR/ca.key" -out "$TLS_CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    >"$TLS_DIR/openssl.log" 2>&1 || die "the test authority: $(cat "$TLS_DIR/openssl.log")"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$TLS_DIR/server.key" -out "$TLS_DIR/server.csr" >"$TLS_DIR/openssl.log" 2>&1 ||
    die "the server key: $(cat "$TLS_DIR/openssl.log")"
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$TLS_DIR/server.ext"
  openssl x509 -req -in "$TLS_DIR/server.csr" -CA "$TLS_CA" -CAkey "$TLS_DIR/ca.key" -set_serial 1 \
    -days 2 -extfile "$TLS_DIR/server.ext" -out "$TLS_DIR/server.pem" >"$TLS_DIR/openssl.log" 2>&1 ||
    die "the server certificate: $(cat "$TLS_DIR/openssl.log")"
  openssl verify -CAfile "$TLS_CA" "$TLS_DIR/server.pem" >/dev/null || die "the server certificate does not verify"

  # The node with HTTPS on, over node A's folder like node-nocheck, with
  # the node's defaults otherwise (durable writes as node A has them).
  NODE_ENV=(BX_SECURITY_ENABLE_TLS=true "BX_SECURITY_CERT_FILE=$TLS_DIR/server.pem"
    "BX_SECURITY_KEY_FILE=$TLS_DIR/server.key")
  NODE_CACERT=$TLS_CA
  start_node node-tls 104857600 "$NODE_A_DATA"
  NODE_ENV=()
  NODE_CACERT=""
  TLS_NODE_PORT=$NODE_PORT
  TLS_NODE_PID=$NODE_PID
  S="https://127.0.0.1:$TLS_NODE_PORT"

  # tls_suite PORT -tls1_3|-tls1_2: "TLSv1.3 TLS_AES_256_GCM_SHA384", what
  # a client offering OpenSSL's defaults (as wrk and the C++ client do)
  # gets from the server, its certificate checked against the authority.
  tls_suite() {
    timeout 10 openssl s_client -connect "127.0.0.1:$1" "$2" -CAfile "$TLS_CA" -verify_return_error \
      -verify_ip 127.0.0.1 -brief </dev/null 2>&1 |
      awk -F': *' '/^Protocol version/ {p = $2} /^Ciphersuite/ {c = $2} END {if (p != "" && c != "") print p, c}'
  }
  TLS13_NODE=$(tls_suite "$TLS_NODE_PORT" -tls1_3)
  TLS12_NODE=$(tls_suite "$TLS_NODE_PORT" -tls1_2)
  [[ -n $TLS13_NODE && -n $TLS12_NODE ]] || die "no TLS 1.3 and 1.2 handshake with the node"

  # The peer: a second private nginx (the first one's figures stay as they
  # are) serving node A's chunks and taking WebDAV PUT over ssl, with the
  # same certificate, pinned to the suites the node picks so that both
  # encrypt alike. Without kTLS nginx cannot sendfile through TLS: it reads
  # the file into its buffers and SSL_writes them (sendfile on is left as
  # in the plain server, for what it is worth).
  NGXT=$WORK/nginx-tls
  NGINX_TLS_PORT=$(free_port_pair)
  # The combined format, and what each request's connection negotiated.
  nginx_conf "$NGXT" "log_format tls '\$remote_addr - \$remote_user [\$time_local] \"\$request\" \$status \$body_bytes_sent '
                 '\"\$http_referer\" \"\$http_user_agent\" \$ssl_protocol \$ssl_cipher \$ssl_session_reused';
  access_log $NGXT/logs/access.log tls;" "server {
    listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    ssl_certificate $TLS_DIR/server.pem;
    ssl_certificate_key $TLS_DIR/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    ssl_ciphers ${TLS12_NODE#* };
    ssl_conf_command Ciphersuites ${TLS13_NODE#* };
    ssl_session_cache shared:SSL:10m;
    root $NGXT/html;
    location /chunks/ { alias $NODE_A_DATA/chunks/; }
    location /upload/ {
      alias $NGXT/uploads/;
      dav_methods PUT DELETE;
      dav_access user:rw all:r;
    }
  }"
  # A plain request to the ssl port is answered (400), which is enough here.
  run_nginx "$NGXT" "$NGINX_TLS_PORT" "nginx with TLS"
  NGINX_TLS_PID=$STARTED_PID NGINX_TLS_PIDS=$STARTED_PIDS
  XT="https://127.0.0.1:$NGINX_TLS_PORT"
  TLS13_NGINX=$(tls_suite "$NGINX_TLS_PORT" -tls1_3)
  TLS12_NGINX=$(tls_suite "$NGINX_TLS_PORT" -tls1_2)
  say "negotiated: node $TLS13_NODE (TLS 1.2: $TLS12_NODE); nginx $TLS13_NGINX (TLS 1.2: $TLS12_NGINX)"
  [[ $TLS13_NODE == "$TLS13_NGINX" && $TLS12_NODE == "$TLS12_NGINX" ]] ||
    die "the node and nginx negotiate different suites"

  # The same bytes from both over HTTPS, whole and in a range at an offset
  # that is not block-aligned, checked against the source.
  off=$((5 * MIB + 12345))
  for url in "$S/internal/chunk/read/bench-64m" "$XT/chunks/bench-64m.dat"; do
    cmp -s "$WORK/body-64m" <(curl -fsS --cacert "$TLS_CA" "$url") || die "HTTPS whole read of $url differs"
    cmp -s <(tail -c +$((off + 1)) "$WORK/body-64m" | head -c 4096) \
      <(curl -fsS --cacert "$TLS_CA" -H "Range: bytes=$off-$((off + 4095))" "$url") ||
      die "HTTPS range read of $url differs"
  done

  # tls_client_one KEY PIDS MODE ARGS...: one run of the C++ client over
  # HTTPS into R[KEY.mbps|gb_cpu|rps|cpu|client|err|n|tls]; gb_cpu is the
  # server's CPU seconds per GB moved, cpu its CPU microseconds per request,
  # client how busy the client kept its core (%).
  tls_client_one() {
    local key=$1 pids=$2 out t0 t1
    shift 2
    settle
    t0=$(cpu_ticks "$pids")
    out=$("${CLIENT_CPU[@]}" "$CLIENT_BIN" "$@" -tls-ca "$TLS_CA") || die "the client over HTTPS: $out"
    t1=$(cpu_ticks "$pids")
    R[$key.mbps]=$(json_get "$out" mb_per_s | xargs printf '%.0f')
    R[$key.gb_cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v b="$(json_get "$out" bytes)" \
      'BEGIN{printf "%.2f", b ? us / 1e6 / (b / 1e9) : 0}')
    R[$key.rps]=$(awk -v n="$(json_get "$out" requests)" -v s="$(json_get "$out" seconds)" \
      'BEGIN{printf "%.0f", s ? n / s : 0}')
    R[$key.cpu]=$(awk -v us="$(ticks_us $((t1 - t0)))" -v n="$(json_get "$out" requests)" \
      'BEGIN{printf "%.1f", n ? us / n : 0}')
    R[$key.client]=$(awk -v c="$(json_get "$out" client_cpu_s)" -v s="$(json_get "$out" seconds)" \
      'BEGIN{printf "%.0f", s ? 100 * c / s : 0}')
    R[$key.err]=$(json_get "$out" errors)
    R[$key.n]=$(($(json_get "$out" requests) + ${R[$key.err]}))
    R[$key.tls]=$(json_get "$out" tls)
    if [[ ${R[$key.err]} -ne 0 ]]; then say "$key errors: $(json_get "$out" first_error)"; fi
    [[ ${R[$key.tls]} == "$TLS13_NODE" ]] || die "$key negotiated ${R[$key.tls]}, not $TLS13_NODE"
    say "$(printf '%-22s %6s MB/s  cpu %6s s/GB  %7s req/s  cpu %7s us/req  client core %3s%% busy  errors %s' \
      "$key" "${R[$key.mbps]}" "${R[$key.gb_cpu]}" "${R[$key.rps]}" "${R[$key.cpu]}" "${R[$key.client]}" \
      "${R[$key.err]}")"
  }
  # tls_upload SIDE CONNS RUN: 1 MiB uploads, bounded in count as in group
  # 4; each run's files are removed before the next.
  tls_upload() {
    local key=tlsup$2.$1#$3 tag=t$2-r$3
    if [[ $1 == node ]]; then
      tls_client_one "$key" "$TLS_NODE_PID" upload -port "$TLS_NODE_PORT" -method POST \
        -path "/internal/chunk/write?chunk_id=$tag-{n}&file_id=bench&index={n}" -body "$WORK/body-1m" \
        -conns "$2" -seconds "$DUR" -max-count 2000
      "${LOADGEN[@]}" --cafile "$TLS_CA" --port "$TLS_NODE_PORT" delete --conns 4 \
        --path "/internal/chunk/delete/$tag-{n}" --count "${R[$key.n]}" >/dev/null
    else
      tls_client_one "$key" "$NGINX_TLS_PIDS" upload -port "$NGINX_TLS_PORT" -method PUT \
        -path "/upload/$tag-{n}.dat" -body "$WORK/body-1m" -conns "$2" -seconds "$DUR" -max-count 2000
      rm -f "$NGXT"/uploads/*
    fi
  }
  # A new connection for every request, two ways. The C++ client offers
  # no session: each request costs a full handshake (ECDHE, and the
  # certificate's signature, which the client checks). wrk, after each
  # reply that says Connection: close, connects again offering the last
  # session's ticket: ECDHE without a signature, when the server resumes.
  tls_full_handshake() {  # side run
    if [[ $1 == node ]]; then
      tls_client_one "tlsfull.node#$2" "$TLS_NODE_PID" download -port "$TLS_NODE_PORT" \
        -path /internal/chunk/read/bench-64m -conns 16 -seconds "$DUR" -header "Range: bytes=0-4095" -new-conn 1
    else
      tls_client_one "tlsfull.nginx#$2" "$NGINX_TLS_PIDS" download -port "$NGINX_TLS_PORT" \
        -path /chunks/bench-64m.dat -conns 16 -seconds "$DUR" -header "Range: bytes=0-4095" -new-conn 1
    fi
  }
  tls_resumed_handshakes() {
    WRK_HEADERS=(-H "Connection: close" -H "Range: bytes=0-4095")
    wrk_set "tlshs.node $TLS_NODE_PID $S/internal/chunk/read/bench-64m 16" \
      "tlshs.nginx $NGINX_TLS_PIDS $XT/chunks/bench-64m.dat 16"
    WRK_HEADERS=()
  }
  # tls_resumes PORT: "yes" when a second connection resumes the session
  # that the first one was given (its ticket comes after the handshake:
  # the first client stays a moment to take it).
  tls_resumes() {
    local sess=$TLS_DIR/session-$1.pem
    (sleep 0.3) | timeout 10 openssl s_client -connect "127.0.0.1:$1" -CAfile "$TLS_CA" -sess_out "$sess" \
      >/dev/null 2>&1 || true
    if [[ -s $sess ]] && timeout 10 openssl s_client -connect "127.0.0.1:$1" -CAfile "$TLS_CA" -sess_in "$sess" \
      </dev/null 2>/dev/null | grep -q '^Reused,'; then
      echo yes
    else
      echo no
    fi
  }
  TLS_RESUMES="node $(tls_resumes "$TLS_NODE_PORT"), nginx $(tls_resumes "$NGINX_TLS_PORT")"
  say "a second connection resumes the first one's session: $TLS_RESUMES"
  for ((r = 1; r <= REPEAT; r++)); do
    tls_client_one "tlsread.node#$r" "$TLS_NODE_PID" download -port "$TLS_NODE_PORT" \
      -path /internal/chunk/read/bench-64m -conns 4 -seconds "$DUR" -recv "$MIB"
    tls_client_one "tlsread.nginx#$r" "$NGINX_TLS_PIDS" download -port "$NGINX_TLS_PORT" \
      -path /chunks/bench-64m.dat -conns 4 -seconds "$DUR" -recv "$MIB"
    for c in 1 16; do
      for side in node nginx; do tls_upload "$side" "$c" "$r"; done
    done
    for side in node nginx; do tls_full_handshake "$side" "$r"; done
  done
  for key in tlsread.node tlsread.nginx tlsup1.node tlsup1.nginx tlsup16.node tlsup16.nginx; do
    keep_median "$key" mbps gb_cpu client
    sum_errors "$key"
  done
  for key in tlsfull.node tlsfull.nginx; do
    keep_median "$key" rps cpu client
    sum_errors "$key"
  done
  wrk_set "tlsrange.node $TLS_NODE_PID $S/internal/chunk/read/bench-64m 64 $WORK/range.lua $BIG" \
    "tlsrange.nginx $NGINX_TLS_PIDS $XT/chunks/bench-64m.dat 64 $WORK/range.lua $BIG"
  tls_resumed_handshakes
  [[ -z $(ls -A "$NGXT/uploads") ]] || die "nginx's HTTPS uploads were not all removed"
  # What every client got from nginx, wrk's runs among them (wrk names no
  # suite itself): the last three fields of each answered request's line
  # (the start-up probe's plain request, answered 400, had no TLS).
  TLS_SEEN=$(awk '$9 ~ /^2/ {n[$(NF - 2) " " $(NF - 1)]++; if ($NF == "r") r++}
    END {for (k in n) printf "%s: %d requests; ", k, n[k]; printf "%d on resumed sessions", r}' "$NGXT/logs/access.log")
  say "nginx's access log: $TLS_SEEN"
  [[ $(awk '$9 ~ /^2/ {print $(NF - 2), $(NF - 1)}' "$NGXT/logs/access.log" | sort -u) == "$TLS13_NODE" ]] ||
    die "nginx's clients did not all negotiate $TLS13_NODE: $TLS_SEEN"
  stop_pid "$NGINX_TLS_PID"
  stop_pid "$TLS_NODE_PID"
fi

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# --- the table --------------------------------------------------------------

ratio() {  # a b -> a/b with two decimals, or "—"
  if [[ -z ${1:-} || -z ${2:-} ]] || awk -v b="$2" 'BEGIN{exit !(b == 0)}'; then
    echo "—"
  else
    awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'
  fi
}
verdict() {  # value op limit: "yes" / "NO" / ""
  if [[ -z ${1:-} || ${1:-} == "—" ]]; then return; fi
  if awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN{exit !((op==">=" && v>=l) || (op=="<" && v<l) || (op=="<=" && v<=l))}'; then
    echo "yes"
  else
    echo "**NO**"
  fi
}
kib_mib() { if [[ -n ${1:-} ]]; then awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; fi; }
# hash_seconds 1m|64m: one core's SHA-256 CPU seconds per GB at openssl
# speed's rate for blocks of that size, measured in this run.
hash_seconds() { awk -v m="${R[speed.$1]:-}" 'BEGIN{if (m > 0) printf "%.2f", 1000 / m}'; }
# less_hash CPU HASH: CPU seconds per GB less the hashing, or "" without it.
less_hash() { awk -v c="$1" -v h="$2" 'BEGIN{if (h != "") printf "%.2f", c - h}'; }
errs_note() {  # node-errors nginx-errors
  if ((${1:-0} + ${2:-0} > 0)); then echo " (errors: ${1:-0} / ${2:-0})"; fi
}

ROWS=()
row() { ROWS+=("| $1 | ${2:-—} | ${3:-—} | ${4:-—} | ${5:-} | ${6:-} |"); }

# h2o_row LABEL MORE|LESS NODE NGINX H2O [TARGET OP LIMIT [h2o|better]]: a
# measure against h2o, with MORE or LESS the better way for it. The ratio
# cell holds node ÷ h2o, then node ÷ the better of nginx and h2o on this
# measure, named. NODE may be "a / b" (status / checksum): the ratios are
# a's, as in the nginx rows. The target, when given, holds the first ratio
# (h2o) or the second (better) against LIMIT.
h2o_row() {
  local label=$1 way=$2 node=$3 ngx=$4 h2o=$5 target=${6:-} op=${7:-} limit=${8:-} against=${9:-h2o}
  local name=h2o best=$5 rh rb met=""
  if [[ -n $ngx && -n $h2o ]] &&
    awk -v n="$ngx" -v h="$h2o" -v w="$way" 'BEGIN{exit !((w == "MORE" && n > h) || (w == "LESS" && n < h))}'; then
    name=nginx best=$ngx
  fi
  rh=$(ratio "${node%% /*}" "$h2o")
  rb=$(ratio "${node%% /*}" "$best")
  if [[ -n $target ]]; then
    if [[ $against == better ]]; then met=$(verdict "$rb" "$op" "$limit"); else met=$(verdict "$rh" "$op" "$limit"); fi
  fi
  row "$label" "$node" "$h2o" "$rh / $rb $name" "$target" "$met"
}
# wrk_busy KEY...: " (wrk core busy a / b %)" for the runs KEY, and when
# every one of them kept wrk's core 90% busy or more, a word that the
# client, not the server, set the rate there and the CPU row tells more.
wrk_busy() {
  local k v list="" all=1
  for k in "$@"; do
    v=${R[$k.client]:-}
    list="${list:+$list / }${v:-?}"
    if [[ -z $v ]] || ((v < 90)); then all=0; fi
  done
  printf ' (wrk core busy %s %%%s)' "$list" "$( ((all)) && echo "; wrk's one thread is the limit: the CPU row is what counts")"
}

if want small; then
  for c in "${CONNS[@]}"; do
    for ep in status checksum; do
      r=$(ratio "${R[$ep.$c.rps]}" "${R[nginx_small.$c.rps]}")
      target=""
      met=""
      if [[ $c != 16 ]]; then
        target="≥ 1.0× nginx"
        met=$(verdict "$r" ">=" 1.0)
      fi
      path=status
      [[ $ep == checksum ]] && path="chunk/checksum/{id}"
      row "1. GET /internal/$path vs small file, $c conn: req/s$(errs_note "${R[$ep.$c.err]}" "${R[nginx_small.$c.err]}")" \
        "${R[$ep.$c.rps]}" "${R[nginx_small.$c.rps]}" "$r" "$target" "$met"
      h2o_row "1. same vs h2o's small file, $c conn: req/s$(wrk_busy "$ep.$c" "h2o_small.$c")$(errs_note "${R[$ep.$c.err]}" "${R[h2o_small.$c.err]}")" \
        MORE "${R[$ep.$c.rps]}" "${R[nginx_small.$c.rps]}" "${R[h2o_small.$c.rps]}"
    done
    row "1. same, $c conn: p99 ms (status / checksum)" "${R[status.$c.p99]} / ${R[checksum.$c.p99]}" \
      "${R[nginx_small.$c.p99]}" "$(ratio "${R[status.$c.p99]}" "${R[nginx_small.$c.p99]}")"
    h2o_row "1. same vs h2o, $c conn: p99 ms (status / checksum)" LESS \
      "${R[status.$c.p99]} / ${R[checksum.$c.p99]}" "${R[nginx_small.$c.p99]}" "${R[h2o_small.$c.p99]}"
    row "1. same, $c conn: server CPU µs per request (status / checksum)" \
      "${R[status.$c.cpu]} / ${R[checksum.$c.cpu]}" "${R[nginx_small.$c.cpu]}" \
      "$(ratio "${R[status.$c.cpu]}" "${R[nginx_small.$c.cpu]}")"
    for ep in status checksum; do
      path=status
      [[ $ep == checksum ]] && path="chunk/checksum/{id}"
      h2o_row "1. same vs h2o, $c conn: server CPU µs per request, GET /internal/$path" LESS \
        "${R[$ep.$c.cpu]}" "${R[nginx_small.$c.cpu]}" "${R[h2o_small.$c.cpu]}" "≤ h2o" "<=" 1.0
    done
  done
fi
# The rows of a whole-read group: MB/s against nginx, and CPU per read;
# after each, the same against h2o.
ms() { awk -v c="$1" 'BEGIN{printf "%.1f", c/1000}'; }
read_rows() {  # key label cpu-note cpu-note-h2o
  local r
  r=$(ratio "${R[$1.node.mbps]}" "${R[$1.nginx.mbps]}")
  row "2. whole read of a 64 MiB chunk, 4 conn$2: MB/s$(errs_note "${R[$1.node.err]}" "${R[$1.nginx.err]}")" \
    "${R[$1.node.mbps]}" "${R[$1.nginx.mbps]}" "$r" "≥ 1.0× nginx" "$(verdict "$r" ">=" 1.0)"
  h2o_row "2. same vs h2o: MB/s$(errs_note "${R[$1.node.err]}" "${R[$1.h2o.err]}")" MORE \
    "${R[$1.node.mbps]}" "${R[$1.nginx.mbps]}" "${R[$1.h2o.mbps]}" "≥ 1.0× the better peer" ">=" 1.0 better
  row "2. same: server CPU ms per 64 MiB read$3" \
    "$(awk -v c="${R[$1.node.cpu]}" 'BEGIN{printf "%.1f", c/1000}')" \
    "$(awk -v c="${R[$1.nginx.cpu]}" 'BEGIN{printf "%.1f", c/1000}')" \
    "$(ratio "${R[$1.node.cpu]}" "${R[$1.nginx.cpu]}")"
  h2o_row "2. same vs h2o: server CPU ms per 64 MiB read$4" LESS \
    "$(ms "${R[$1.node.cpu]}")" "$(ms "${R[$1.nginx.cpu]}")" "$(ms "${R[$1.h2o.cpu]}")"
  # Each read above checked every block; the same with the check off.
  r=$(ratio "${R[$1.nocheck.mbps]}" "${R[$1.nginx.mbps]}")
  row "2. same, reads not checked (verify_reads = false): MB/s (checked ${R[$1.node.mbps]})$(errs_note "${R[$1.nocheck.err]}" "${R[$1.nginx.err]}")" \
    "${R[$1.nocheck.mbps]}" "${R[$1.nginx.mbps]}" "$r"
  h2o_row "2. same, not checked, vs h2o: MB/s$(errs_note "${R[$1.nocheck.err]}" "${R[$1.h2o.err]}")" MORE \
    "${R[$1.nocheck.mbps]}" "${R[$1.nginx.mbps]}" "${R[$1.h2o.mbps]}"
  row "2. same, not checked: server CPU ms per 64 MiB read (checked $(awk -v c="${R[$1.node.cpu]}" 'BEGIN{printf "%.1f", c/1000}'))" \
    "$(awk -v c="${R[$1.nocheck.cpu]}" 'BEGIN{printf "%.1f", c/1000}')" \
    "$(awk -v c="${R[$1.nginx.cpu]}" 'BEGIN{printf "%.1f", c/1000}')" \
    "$(ratio "${R[$1.nocheck.cpu]}" "${R[$1.nginx.cpu]}")"
  h2o_row "2. same, not checked, vs h2o: server CPU ms per 64 MiB read" LESS \
    "$(ms "${R[$1.nocheck.cpu]}")" "$(ms "${R[$1.nginx.cpu]}")" "$(ms "${R[$1.h2o.cpu]}")"
}
if want read; then read_rows read "" "" ""; fi
if want read16k; then
  read_rows read16k ", client reading 16 KiB per call" \
    " (client core busy ${R[read16k.node.client]} / ${R[read16k.nginx.client]} %, client CPU ${R[read16k.node.client_cpu]} / ${R[read16k.nginx.client_cpu]} s per GB)" \
    " (client core busy ${R[read16k.node.client]} / ${R[read16k.h2o.client]} %, client CPU ${R[read16k.node.client_cpu]} / ${R[read16k.h2o.client_cpu]} s per GB)"
fi
if want range; then
  r=$(ratio "${R[range.node.rps]}" "${R[range.nginx.rps]}")
  row "3. 4 KiB range at a random offset, 64 conn: req/s$(errs_note "${R[range.node.err]}" "${R[range.nginx.err]}")" \
    "${R[range.node.rps]}" "${R[range.nginx.rps]}" "$r" "≥ 1.0× nginx" "$(verdict "$r" ">=" 1.0)"
  h2o_row "3. same vs h2o: req/s$(wrk_busy range.node range.h2o)$(errs_note "${R[range.node.err]}" "${R[range.h2o.err]}")" \
    MORE "${R[range.node.rps]}" "${R[range.nginx.rps]}" "${R[range.h2o.rps]}" "≥ 1.0× h2o" ">=" 1.0
  row "3. same: p99 ms" "${R[range.node.p99]}" "${R[range.nginx.p99]}" "$(ratio "${R[range.node.p99]}" "${R[range.nginx.p99]}")"
  h2o_row "3. same vs h2o: p99 ms" LESS "${R[range.node.p99]}" "${R[range.nginx.p99]}" "${R[range.h2o.p99]}"
  row "3. same: server CPU µs per request" "${R[range.node.cpu]}" "${R[range.nginx.cpu]}" \
    "$(ratio "${R[range.node.cpu]}" "${R[range.nginx.cpu]}")"
  h2o_row "3. same vs h2o: server CPU µs per request" LESS \
    "${R[range.node.cpu]}" "${R[range.nginx.cpu]}" "${R[range.h2o.cpu]}" "≤ h2o" "<=" 1.0
  row "3. same, reads not checked (verify_reads = false): req/s (checked ${R[range.node.rps]})$(errs_note "${R[range.nocheck.err]}" "${R[range.nginx.err]}")" \
    "${R[range.nocheck.rps]}" "${R[range.nginx.rps]}" "$(ratio "${R[range.nocheck.rps]}" "${R[range.nginx.rps]}")"
  h2o_row "3. same, not checked, vs h2o: req/s$(wrk_busy range.nocheck range.h2o)$(errs_note "${R[range.nocheck.err]}" "${R[range.h2o.err]}")" \
    MORE "${R[range.nocheck.rps]}" "${R[range.nginx.rps]}" "${R[range.h2o.rps]}"
  row "3. same, not checked: server CPU µs per request (checked ${R[range.node.cpu]})" \
    "${R[range.nocheck.cpu]}" "${R[range.nginx.cpu]}" "$(ratio "${R[range.nocheck.cpu]}" "${R[range.nginx.cpu]}")"
  h2o_row "3. same, not checked, vs h2o: server CPU µs per request" LESS \
    "${R[range.nocheck.cpu]}" "${R[range.nginx.cpu]}" "${R[range.h2o.cpu]}"
fi
if want upload; then
  for s in 1m 64m; do
    label=$([[ $s == 1m ]] && echo "1 MiB" || echo "64 MiB")
    r=$(ratio "${R[up$s.node]}" "${R[up$s.nginx]}")
    row "4. upload of $label chunks, 2 conn: MB/s (vs nginx PUT)$UP_FS_NOTE$(errs_note "${R[up$s.node_err]}" "${R[up$s.nginx_err]}")" \
      "${R[up$s.node]}" "${R[up$s.nginx]}" "$r" "≥ 1.0× nginx" "$(verdict "$r" ">=" 1.0)"
    row "4. same: server CPU s per GB received (the node hashes, nginx does not)" \
      "${R[up$s.node_cpu]}" "${R[up$s.nginx_cpu]}" "$(ratio "${R[up$s.node_cpu]}" "${R[up$s.nginx_cpu]}")"
    # What the node spends besides hashing: its CPU per GB less one core's
    # in-memory SHA-256 time per GB, measured in the same run.
    hash_s=$(hash_seconds "$s")
    net=$(less_hash "${R[up$s.node_cpu]}" "$hash_s")
    row "4. same: server CPU s per GB less the hashing ($hash_s s per GB at openssl speed's $label-block rate)" \
      "$net" "${R[up$s.nginx_cpu]}" "$(ratio "$net" "${R[up$s.nginx_cpu]}")" "< nginx" \
      "$(verdict "$net" "<" "${R[up$s.nginx_cpu]}")"
    row "4. same vs openssl dgst -sha256 of $label files: MB/s" "${R[up$s.node]}" "${R[sha.$s]}" \
      "$(ratio "${R[up$s.node]}" "${R[sha.$s]}")" "hashing limit" ""
    row "4. same vs openssl speed sha256, $label blocks in memory: MB/s" "${R[up$s.node]}" "${R[speed.$s]}" \
      "$(ratio "${R[up$s.node]}" "${R[speed.$s]}")" "hashing limit" ""
  done
fi
if want stream; then
  r=$(ratio "${R[stream.node.mbps]}" "${R[stream.nginx.mbps]}")
  row "4. one 64 MiB upload stream, 1 conn, servers on CPUs $STREAM_CPUS: MB/s (vs nginx PUT)$UP_FS_NOTE$(errs_note "${R[stream.node.err]}" "${R[stream.nginx.err]}")" \
    "${R[stream.node.mbps]}" "${R[stream.nginx.mbps]}" "$r"
  row "4. same: server CPU s per GB received (the node hashes, nginx does not)" \
    "${R[stream.node.gb_cpu]}" "${R[stream.nginx.gb_cpu]}" "$(ratio "${R[stream.node.gb_cpu]}" "${R[stream.nginx.gb_cpu]}")"
  r=$(ratio "${R[stream.node.mbps]}" "${R[speed.1m]}")
  row "4. same vs openssl speed -evp sha256, 1 MiB blocks in memory, one core: MB/s" \
    "${R[stream.node.mbps]}" "${R[speed.1m]}" "$r" "≥ 0.8× openssl speed" "$(verdict "$r" ">=" 0.8)"
  # The client's CPU per GB says how fast it could push with its core to
  # itself, whatever else ran on the machine meanwhile.
  ceiling=$(awk -v c="${R[stream.sink.client_cpu]}" 'BEGIN{if (c > 0) printf "%.0f", 1000 / c}')
  row "4. same client into a sink that drops the bodies: MB/s (sink CPU ${R[stream.sink.gb_cpu]} s per GB; client CPU ${R[stream.sink.client_cpu]} s per GB, ${ceiling:-?} MB/s on a whole core; client core busy ${R[stream.node.client]} / ${R[stream.nginx.client]} / ${R[stream.sink.client]} % in the node / nginx / sink runs)$(errs_note "${R[stream.sink.err]}" 0)" \
    "" "${R[stream.sink.mbps]}" "" "≥ 2000 MB/s" "$(verdict "${R[stream.sink.mbps]}" ">=" 2000)"
fi
if want memory; then
  row "5. RSS idle: MiB" "$(kib_mib "${R[mem.idle]}")" "$(kib_mib "${R[mem.nginx_idle]}")" \
    "$(ratio "${R[mem.idle]}" "${R[mem.nginx_idle]}")"
  m=$(kib_mib "${R[mem.conns]}")
  row "5. RSS with 1000 idle keep-alive conns: MiB (still open: ${R[mem.open]} / ${R[mem.nginx_open]})" \
    "$m" "$(kib_mib "${R[mem.nginx_conns]}")" "$(ratio "${R[mem.conns]}" "${R[mem.nginx_conns]}")" \
    "< 64 MiB" "$(verdict "$m" "<" 64)"
  m=$(kib_mib "${R[mem.big]}")
  row "5. peak RSS growth during one 1 GiB upload: MiB (node ${R[mem.big_mbps]} MB/s, nginx ${R[mem.nginx_big_mbps]} MB/s)" \
    "$m" "$(kib_mib "${R[mem.nginx_big]}")" "$(ratio "${R[mem.big]}" "${R[mem.nginx_big]}")" \
    "< 32 MiB" "$(verdict "$m" "<" 32)"
fi
if want trickle; then
  row "6. status p99 during a slow upload, 16 conn: ms" "${R[trickle.node.p99]}" "${R[trickle.nginx.p99]}" \
    "$(ratio "${R[trickle.node.p99]}" "${R[trickle.nginx.p99]}")" "< 50 ms" "$(verdict "${R[trickle.node.p99]}" "<" 50)"
fi
if want startup; then
  row "6. start-up with $START_CHUNKS chunks (full load), exec to /health answering: s (median of 3)" \
    "${R[startup]}" "" "" "< 2 s" "$(verdict "${R[startup]}" "<" 2)"
fi

if want disk && [[ -z $DISK ]]; then
  row "7. uploads to disk: skipped, $DISK_SKIP"
elif want disk; then
  for w in 1m1 1m16 64m2 64m8; do
    on=disk.$w.on
    off=disk.$w.off
    ng=disk.$w.nginx
    fl=disk.$w.floor
    target=""
    limit=""
    case $w in
      1m1) label="1 MiB chunks, 1 conn" ;;
      1m16) label="1 MiB chunks, 16 conn" target="≥ 0.7× sync off" limit=0.7 ;;
      64m2) label="64 MiB chunks, 2 conn" target="≥ 0.7× sync off" limit=0.7 ;;
      # Enough large uploads at once for the node to write them directly.
      64m8) label="64 MiB chunks, 8 conn" ;;
    esac
    r=$(ratio "${R[$on.mbps]}" "${R[$off.mbps]}")
    met=""
    if [[ -n $limit ]]; then met=$(verdict "$r" ">=" "$limit"); fi
    row "7. upload to disk ($DISK_FS), $label: MB/s, node sync on vs sync off$(errs_note "${R[$on.err]}" "${R[$off.err]}")" \
      "${R[$on.mbps]}" "${R[$off.mbps]}" "$r" "$target" "$met"
    # Against what the disk allows: the floor's chunks for the small ones;
    # for the large ones, where the floor is mostly one stream of bytes, the
    # disk's durable sequential rate.
    if [[ $w == 64m2 ]]; then
      r=$(ratio "${R[$on.mbps]}" "${R[disk.seq.mbps]}")
      row "7. same: MB/s, node sync on vs the disk's durable sequential rate ($((DISK_RUN_MAX / MIB)) MiB, then one fdatasync; floor with 2 streams ${R[$fl.mbps]})" \
        "${R[$on.mbps]}" "${R[disk.seq.mbps]}" "$r" "≥ 0.9× disk" "$(verdict "$r" ">=" 0.9)"
    else
      r=$(ratio "${R[$on.mbps]}" "${R[$fl.mbps]}")
      row "7. same: MB/s, node sync on vs the durable-write floor (no server, a stream per connection)" \
        "${R[$on.mbps]}" "${R[$fl.mbps]}" "$r" "≥ 0.9× floor" "$(verdict "$r" ">=" 0.9)"
    fi
    # Both servers on one core, where the node hashes every byte and nginx
    # none: the target is on the CPU the node spends besides hashing.
    r=$(ratio "${R[$off.mbps]}" "${R[$ng.mbps]}")
    row "7. same: MB/s, node sync off vs nginx PUT (neither flushes; one core, the node hashing)$(errs_note "${R[$off.err]}" "${R[$ng.err]}")" \
      "${R[$off.mbps]}" "${R[$ng.mbps]}" "$r"
    row "7. same: server CPU s per GB received, node sync on / sync off vs nginx" \
      "${R[$on.gb_cpu]} / ${R[$off.gb_cpu]}" "${R[$ng.gb_cpu]}" "$(ratio "${R[$off.gb_cpu]}" "${R[$ng.gb_cpu]}")"
    hash_s=$(hash_seconds "$([[ $w == 64m* ]] && echo 64m || echo 1m)")
    net=$(less_hash "${R[$off.gb_cpu]}" "$hash_s")
    row "7. same: server CPU s per GB less the hashing, node sync off vs nginx ($hash_s s per GB at openssl speed)" \
      "$net" "${R[$ng.gb_cpu]}" "$(ratio "$net" "${R[$ng.gb_cpu]}")" "< nginx" \
      "$(verdict "$net" "<" "${R[$ng.gb_cpu]}")"
    if [[ $w == 1m1 ]]; then
      row "7. same: time per upload p50 / p99 ms, node sync on vs sync off (ratio of p50)" \
        "${R[$on.p50]} / ${R[$on.p99]}" "${R[$off.p50]} / ${R[$off.p99]}" "$(ratio "${R[$on.p50]}" "${R[$off.p50]}")"
      row "7. same: time per upload p50 / p99 ms, node sync on vs the floor's time per chunk (ratio of p50)" \
        "${R[$on.p50]} / ${R[$on.p99]}" "${R[$fl.p50]} / ${R[$fl.p99]}" "$(ratio "${R[$on.p50]}" "${R[$fl.p50]}")"
    fi
  done
fi

if want idle; then
  m=$(kib_mib "${R[idle.rss_conns_kib]}")
  row "8. RSS with $IDLE_COUNT idle keep-alive conns (${R[idle.still_open]} still open, ${R[idle.errors]} errors): MiB vs idle" \
    "$m" "$(kib_mib "${R[idle.rss_idle_kib]}")" "$(ratio "${R[idle.rss_conns_kib]}" "${R[idle.rss_idle_kib]}")" \
    "< 1024 MiB" "$(verdict "$m" "<" 1024)"
  row "8. same: memory maps, with the conns vs idle" "${R[idle.maps_conns]}" "${R[idle.maps_idle]}" \
    "$(ratio "${R[idle.maps_conns]}" "${R[idle.maps_idle]}")" "< 65530" "$(verdict "${R[idle.maps_conns]}" "<" 65530)"
  row "8. same: a new request on a new connection meanwhile, p50 / max of 100: ms" \
    "${R[idle.fresh_p50_ms]} / ${R[idle.fresh_max_ms]}" "" "" "< 10 ms" "$(verdict "${R[idle.fresh_max_ms]}" "<" 10)"
fi

if want scale; then
  base_status="" base_range=""
  while read -r n full full_rss clean clean_rss cold status_rps status_p99 range_rps range_p99 \
    full_cpu clean_cpu cold_cpu full_disk; do
    [[ -z $base_status ]] && base_status=$status_rps base_range=$range_rps base_n=$n
    big=""
    [[ $n == 1000000 ]] && big=1
    row "9. $n chunks: start-up s (node CPU s), clean-stop index cold caches" "$cold ($cold_cpu)" "" "" \
      "${big:+< 3 s}" "${big:+$(verdict "$cold" "<" 3)}"
    row "9. $n chunks: start-up s (node CPU s), clean-stop index warm caches" "$clean ($clean_cpu)" "" "" \
      "${big:+< 1 s}" "${big:+$(verdict "$clean" "<" 1)}"
    row "9. $n chunks: start-up s (node CPU s; MB it read from disk), full load warm caches" \
      "$full ($full_cpu; $(awk -v k="${full_disk:-0}" 'BEGIN{printf "%.1f", k / 1024}'))" "" "" \
      "${big:+< 3 s}" "${big:+$(verdict "$full" "<" 3)}"
    row "9. $n chunks: RSS MiB once /health answers, full load / clean-stop index" \
      "$(kib_mib "$full_rss") / $(kib_mib "$clean_rss")" "" "" \
      "${big:+< 150 MiB}" "${big:+$(verdict "$(kib_mib "$full_rss")" "<" 150)}"
    r=$(ratio "$status_rps" "$base_status")
    row "9. $n chunks: GET /internal/status, 16 conn: req/s (p99 ms) vs $base_n chunks" \
      "$status_rps ($status_p99)" "$base_status" "$r" "${big:+≥ 0.9×}" "${big:+$(verdict "$r" ">=" 0.9)}"
    r=$(ratio "$range_rps" "$base_range")
    row "9. $n chunks: 4 KiB range read, 16 conn: req/s (p99 ms) vs $base_n chunks" \
      "$range_rps ($range_p99)" "$base_range" "$r" "${big:+≥ 0.9×}" "${big:+$(verdict "$r" ">=" 0.9)}"
  done <"$WORK/scale.dat"
fi

if want tls; then
  # tls_busy KEY: " (client core busy a / b %)" for the node's and nginx's
  # runs of KEY, and a word when either kept the client's core 90% busy or
  # more: the client set that rate, and the CPU row tells more.
  tls_busy() {
    local a=${R[$1.node.client]:-} b=${R[$1.nginx.client]:-} limit=""
    if ((${a:-0} >= 90 || ${b:-0} >= 90)); then limit="; the client's core is the limit: the CPU row is what counts"; fi
    printf ' (client core busy %s / %s %%%s)' "${a:-?}" "${b:-?}" "$limit"
  }
  r=$(ratio "${R[tlsread.node.mbps]}" "${R[tlsread.nginx.mbps]}")
  row "10. HTTPS whole read of a 64 MiB chunk, 4 conn: MB/s$(tls_busy tlsread)$(errs_note "${R[tlsread.node.err]}" "${R[tlsread.nginx.err]}")" \
    "${R[tlsread.node.mbps]}" "${R[tlsread.nginx.mbps]}" "$r"
  row "10. same: server CPU s per GB sent" "${R[tlsread.node.gb_cpu]}" "${R[tlsread.nginx.gb_cpu]}" \
    "$(ratio "${R[tlsread.node.gb_cpu]}" "${R[tlsread.nginx.gb_cpu]}")"
  row "10. HTTPS 4 KiB range at a random offset, 64 conn: req/s$(wrk_busy tlsrange.node tlsrange.nginx)$(errs_note "${R[tlsrange.node.err]}" "${R[tlsrange.nginx.err]}")" \
    "${R[tlsrange.node.rps]}" "${R[tlsrange.nginx.rps]}" "$(ratio "${R[tlsrange.node.rps]}" "${R[tlsrange.nginx.rps]}")"
  row "10. same: p99 ms" "${R[tlsrange.node.p99]}" "${R[tlsrange.nginx.p99]}" \
    "$(ratio "${R[tlsrange.node.p99]}" "${R[tlsrange.nginx.p99]}")"
  row "10. same: server CPU µs per request" "${R[tlsrange.node.cpu]}" "${R[tlsrange.nginx.cpu]}" \
    "$(ratio "${R[tlsrange.node.cpu]}" "${R[tlsrange.nginx.cpu]}")"
  for c in 1 16; do
    k=tlsup$c
    row "10. HTTPS upload of 1 MiB chunks, $c conn: MB/s (vs nginx PUT)$UP_FS_NOTE$(tls_busy "$k")$(errs_note "${R[$k.node.err]}" "${R[$k.nginx.err]}")" \
      "${R[$k.node.mbps]}" "${R[$k.nginx.mbps]}" "$(ratio "${R[$k.node.mbps]}" "${R[$k.nginx.mbps]}")"
    row "10. same: server CPU s per GB received (the node hashes, nginx does not)" \
      "${R[$k.node.gb_cpu]}" "${R[$k.nginx.gb_cpu]}" "$(ratio "${R[$k.node.gb_cpu]}" "${R[$k.nginx.gb_cpu]}")"
  done
  row "10. HTTPS, a new connection for every request, full handshake (C++ client, no session offered), then a 4 KiB range, 16 conn: req/s$(tls_busy tlsfull)$(errs_note "${R[tlsfull.node.err]}" "${R[tlsfull.nginx.err]}")" \
    "${R[tlsfull.node.rps]}" "${R[tlsfull.nginx.rps]}" "$(ratio "${R[tlsfull.node.rps]}" "${R[tlsfull.nginx.rps]}")"
  row "10. same: server CPU µs per connection (handshake, request, close)" "${R[tlsfull.node.cpu]}" \
    "${R[tlsfull.nginx.cpu]}" "$(ratio "${R[tlsfull.node.cpu]}" "${R[tlsfull.nginx.cpu]}")"
  row "10. same, the session resumed (wrk offers the last ticket; resumed: $TLS_RESUMES): req/s$(wrk_busy tlshs.node tlshs.nginx)$(errs_note "${R[tlshs.node.err]}" "${R[tlshs.nginx.err]}")" \
    "${R[tlshs.node.rps]}" "${R[tlshs.nginx.rps]}" "$(ratio "${R[tlshs.node.rps]}" "${R[tlshs.nginx.rps]}")"
  row "10. same, resumed: server CPU µs per connection" "${R[tlshs.node.cpu]}" \
    "${R[tlshs.nginx.cpu]}" "$(ratio "${R[tlshs.node.cpu]}" "${R[tlshs.nginx.cpu]}")"
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
if [[ -z $cpu ]] && command -v lscpu >/dev/null; then cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1); fi
# A virtual machine may show only a vendor's family name: the family and
# model numbers tell the generation. The SHA extensions decide the hashing
# rate that the upload rows are held against.
cpu_id=$(awk -F': *' '/^cpu family/ {f = $2} /^model[ \t]*:/ {m = $2} END {if (f != "") printf "family %s, model %s", f, m}' /proc/cpuinfo)
cpu_flags=$(grep -m1 -E '^(flags|Features)' /proc/cpuinfo || true)
cpu_sha=no
if [[ "$cpu_flags " == *" sha_ni "* ]]; then cpu_sha=yes; fi
TABLE=$(
  echo "| Measure | Node | nginx / h2o / reference | node ÷ other | Target | Met |"
  echo "|---|---:|---:|---:|---|---|"
  printf '%s\n' "${ROWS[@]}"
)
PEER_NOTE=""
if want small || want read || want read16k || want range; then
  PEER_NOTE="Rows \"vs h2o\": node ÷ other is node ÷ h2o, then node ÷ the better of nginx and h2o on that measure, which is named."
fi
if want tls; then
  ktls="this kernel has no kTLS (tcp_available_ulp: $(tr -s ' \n' ' ' </proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null | sed 's/ $//'))"
  if grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null; then
    ktls="this kernel has kTLS, which neither server here uses"
  fi
  TLS_NOTE="Rows 10. (HTTPS): both servers negotiated $TLS13_NODE with the clients (TLS 1.2: $TLS12_NODE), one EC P-256 certificate; $ktls, so each server reads the file and encrypts it instead of sendfile. The whole reads, uploads and full handshakes use the C++ client, the ranges and resumed handshakes wrk."
  PEER_NOTE="${PEER_NOTE:+$PEER_NOTE

}$TLS_NOTE"
fi
echo
echo "$TABLE"
echo
if [[ -n $PEER_NOTE ]]; then
  echo "$PEER_NOTE"
  echo
fi
echo "load average before: $LOAD_BEFORE, after: $LOAD_AFTER"
echo "processor: ${cpu:-unknown}${cpu_id:+ ($cpu_id)}; SHA extensions (sha_ni): $cpu_sha"

[[ ${BX_BENCH_NO_RESULTS:-0} == 1 ]] && exit 0

# --- the plot and RESULTS.md ------------------------------------------------

if want small; then
  for c in "${CONNS[@]}"; do
    echo "$c ${R[status.$c.rps]} ${R[checksum.$c.rps]} ${R[nginx_small.$c.rps]} ${R[h2o_small.$c.rps]}"
  done >"$WORK/rps.dat"
  gnuplot <<GP
set terminal pngcairo size 900,560 font "sans,11"
set output "$ROOT/bench/rps_vs_connections.png"
set title "Small requests: requests per second against keep-alive connections (median of $REPEAT)"
set xlabel "connections"
set ylabel "requests / s"
set logscale x 2
set xrange [0.8:320]
set xtics (1, 16, 64, 256)
set yrange [0:*]
set grid
set key top left
plot "$WORK/rps.dat" using 1:2 with linespoints lw 2 title "node GET /internal/status", \
     "" using 1:3 with linespoints lw 2 title "node GET /internal/chunk/checksum/<id>", \
     "" using 1:4 with linespoints lw 2 title "nginx small static file", \
     "" using 1:5 with linespoints lw 2 title "h2o small static file"
GP
fi

if want scale && [[ -s $WORK/scale.dat ]]; then
  "$ROOT/bench/scale.sh" --plot "$WORK/scale.dat" "$ROOT/bench/scale_vs_chunks.png"
fi

storage=$([[ $ON_TMPFS == 1 ]] && echo "tmpfs ($tmp_root)" || echo "disk ($tmp_root)")
H2O_DESC=""
if [[ -n ${H2O_PID:-} ]]; then
  H2O_DESC=" h2o $(h2o --version 2>&1 | head -1 | sed 's/.*version //'), $SERVER_CORES thread(s);"
fi
if want disk && [[ -n $DISK ]]; then storage="$storage, the disk group's on $DISK_FS$DISK_DEV ($disk_root)"; fi
GEN=$(
  echo "<!-- bench:begin (written by bench/run.sh; edit outside these markers) -->"
  echo "## Latest run"
  echo
  echo "- Date: $(date '+%Y-%m-%d %H:%M %Z')"
  echo "- Machine: $(nproc) cores, ${cpu:-unknown CPU}, $(free -g | awk '/^Mem:/{print $2}') GiB memory, Linux $(uname -r)"
  echo "- Processor: ${cpu:-unknown}${cpu_id:+ ($cpu_id)}; SHA extensions (sha_ni): $cpu_sha"
  echo "- Load average before / after the run: $LOAD_BEFORE / $LOAD_AFTER"
  echo "- Node: $(realpath --relative-to="$ROOT" "$NODE_BIN") ($("$NODE_BIN" -version 2>&1 | head -1)), $SERVER_CORES I/O thread(s);" \
    "nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), $SERVER_CORES worker(s);$H2O_DESC" \
    "$(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2)" \
    "with at most $WRK_THREADS thread(s), ${DUR}-second runs, median of $REPEAT; chunks and uploads on $storage;" \
    "$(if ((${#SERVER_CPU[@]})); then echo "servers on CPU ${SERVER_CPU[2]}, clients on CPU ${CLIENT_CPU[2]}"; else echo "not pinned to CPUs"; fi)"
  echo
  echo "$TABLE"
  echo
  if [[ -n $PEER_NOTE ]]; then
    echo "$PEER_NOTE"
    echo
  fi
  echo "![requests per second against connections](rps_vs_connections.png)"
  if want scale && [[ -s $WORK/scale.dat ]]; then
    echo
    echo "![start-up and memory against stored chunks](scale_vs_chunks.png)"
  fi
  if [[ ${#RUNS[@]} -gt 0 ]]; then
    echo
    echo "<details><summary>Single runs behind the medians</summary>"
    echo
    printf '    %s\n' "${RUNS[@]}"
    echo
    echo "</details>"
  fi
  echo "<!-- bench:end -->"
)
RES=$ROOT/bench/RESULTS.md
if [[ -f $RES ]] && grep -q '<!-- bench:begin' "$RES"; then
  python3 - "$RES" "$GEN" <<'PY'
import re, sys
path, gen = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
text = re.sub(r"<!-- bench:begin.*?<!-- bench:end -->", lambda _: gen, text, flags=re.S)
open(path, "w", encoding="utf-8").write(text)
PY
else
  printf '# Benchmark: the storage node against nginx\n\n%s\n' "$GEN" >"$RES"
fi
say "wrote bench/RESULTS.md and bench/rps_vs_connections.png"
