#!/usr/bin/env bash
# The Debian package, end to end, from a configured and built tree:
#
#   tests/package/package_test.sh BUILD_DIR MASTER_STANDIN
#
# builds the .deb with cpack from BUILD_DIR (the package `make package` makes,
# with this tree's executable), checks its contents and control files,
# installs it with dpkg into a scratch root (--root, maintainer scripts run
# chrootless against that root through DPKG_ROOT, so the machine's own users
# and folders stay untouched), installs it again as an upgrade, then starts
# two nodes from the installed files: the plain unit and an instance of the
# per-disk template, each with the command line, user, working folder and
# limits its installed unit gives, and the installed configuration with its
# /var paths moved into the scratch root. Each must answer /health and a
# write and read, register with a stand-in master, stop on SIGTERM with
# status 0 and leave its clean-stop index. Then logrotate rotates their logs
# with the installed rule, and a purge removes what it should and keeps the
# chunk data.
#
# Not shown here: the units' sandbox (ProtectSystem and the rest), which only
# a running systemd applies; systemd-analyze checks that it parses.
#
# Every wait is bounded; every process started here is ended by its id.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing a package with its owners and running its user need root"
  exit 77
fi

build=$(cd "$1" && pwd)
standin=$2
src=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d /tmp/bx-package-test.XXXXXX)
chmod 0755 "$work" # the nodes run as the package's unprivileged user
root=$work/root
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# True while PID runs (an ended child not yet waited for does not count).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# dpkg acting on the scratch root only, its log included.
sdpkg() {
  dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --force-depends \
    --force-script-chrootless "$@"
}

field() { # FILE KEY: the value of KEY= in a unit file (the last one wins)
  sed -n "s/^$2=//p" "$1" | tail -n 1
}

# The host's state that nothing here may change.
host_before=$(
  getent passwd brindlebox || true
  ls -ld /var/lib/brindlebox /var/log/brindlebox /etc/brindlebox 2>/dev/null || true
)

step "build the package"
start=$SECONDS
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_DEBUGINFO_PACKAGE=OFF -D CPACK_STRIP_FILES=ON >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/brindlebox-storage_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $work/out: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb") in $((SECONDS - start)) s"

step "package metadata and contents"
[ "$(dpkg-deb -f "$deb" Package)" = brindlebox-storage ] || fail "package name"
version=$("$build/brindlebox-storage" -version | sed -n 's/^[^ ]* v//p')
[ -n "$version" ] || fail "the executable reports no version"
debversion=$(dpkg-deb -f "$deb" Version)
[ "${debversion%-*}" = "$version" ] ||
  fail "package version $debversion is not the executable's $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
for f in Maintainer Description Section; do
  [ -n "$(dpkg-deb -f "$deb" "$f")" ] || fail "no $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
# The package names in Depends, one a line, without versions.
depends_names=$(sed -e 's/ *([^)]*)//g' -e 's/ *[,|] */\n/g' <<<"$depends")
# dpkg-shlibdeps found the libraries: the package of every shared library
# the executable loads is named in Depends.
owners=0
while read -r lib; do
  owner=""
  for p in "$lib" "$(readlink -f "$lib")" "/usr$lib" "${lib#/usr}"; do
    owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package provides $lib"
  grep -qxF "$owner" <<<"$depends_names" ||
    fail "Depends ($depends) lacks $owner, which provides $lib"
  owners=$((owners + 1))
done < <(ldd "$build/brindlebox-storage" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
[ "$owners" -gt 3 ] || fail "found only $owners libraries"
for dep in passwd procps; do
  grep -qxF "$dep" <<<"$depends_names" || fail "Depends lacks $dep"
done

dpkg-deb -c "$deb" >"$work/contents"
expect_file() { # PATH MODE
  grep -Eq "^$2 root/root +[0-9]+ .* \./${1#/}$" "$work/contents" ||
    fail "$1 ($2, root/root) not in the package:
$(cat "$work/contents")"
}
expect_file /usr/bin/brindlebox-storage -rwxr-xr-x
expect_file /etc/brindlebox/storage.ini -rw-r--r--
expect_file /etc/logrotate.d/brindlebox-storage -rw-r--r--
expect_file /lib/systemd/system/brindlebox-storage.service -rw-r--r--
expect_file /lib/systemd/system/brindlebox-storage@.service -rw-r--r--
# Nothing else: no file of the build, none of another package.
if awk '{ print $NF }' "$work/contents" | grep -Evx '\./((usr|usr/bin|usr/share|usr/share/doc|etc|etc/brindlebox|etc/logrotate\.d|lib|lib/systemd|lib/systemd/system|usr/share/doc/brindlebox-storage)/)?|\./usr/share/doc/brindlebox-storage/README\.md|\./usr/bin/brindlebox-storage|\./etc/brindlebox/storage\.ini|\./etc/logrotate\.d/brindlebox-storage|\./lib/systemd/system/brindlebox-storage@?\.service'; then
  fail "unexpected entries in the package (above)"
fi

dpkg-deb -e "$deb" "$work/control"
[ "$(sort "$work/control/conffiles")" = "$(printf '%s\n' /etc/brindlebox/storage.ini /etc/logrotate.d/brindlebox-storage)" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "$s missing or not executable"
  sh -n "$work/control/$s" || fail "$s does not parse"
done

step "the installed configuration names only keys the node reads"
# Every key set in storage.ini, or offered commented out (";key = value"),
# must be in its section's field table: the node ignores unknown keys, so a
# misspelt one would silently keep its default.
known=$(awk '
  /constexpr Field<N> kNodeFields/ { s = "node" }
  /constexpr Field<M> kMasterFields/ { s = "master" }
  /constexpr Field<S> kStorageFields/ { s = "storage" }
  /constexpr Field<Sec> kSecurityFields/ { s = "security" }
  /constexpr Field<L> kLogFields/ { s = "log" }
  s != "" {
    line = $0
    while (match(line, /\{"[a-z_]+",/)) {
      print s "." substr(line, RSTART + 2, RLENGTH - 4)
      line = substr(line, RSTART + RLENGTH)
    }
  }
  /^};/ { s = "" }
' "$src/src/config/config_fields.cpp")
[ "$(wc -l <<<"$known")" -gt 20 ] || fail "could not read the key tables"
ini_keys() { # FILE: section.key of every set or commented-out setting
  awk '
    /^\[[a-zA-Z]+\]/ { s = tolower(substr($0, 2, index($0, "]") - 2)); next }
    /^;?[a-z_]+ *=/ { k = $0; sub(/^;/, "", k); sub(/ *=.*/, "", k); print s "." tolower(k) }
  ' "$1"
}
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/brindlebox/storage.ini >"$work/storage.ini.shipped"
count=0
while read -r key; do
  grep -qx "$key" <<<"$known" || fail "storage.ini sets $key, which the node does not read"
  count=$((count + 1))
done < <(ini_keys "$work/storage.ini.shipped")
[ "$count" -gt 15 ] || fail "found only $count settings in storage.ini"

step "unit files"
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze is not installed (scripts/install-deps.sh installs systemd)"
else
  # Unknown keys and values systemd cannot parse; the executable is not on
  # this machine's /usr/bin, which is the one thing allowed to be missing.
  mkdir -p "$work/units"
  dpkg-deb -x "$deb" "$work/units/x"
  cp "$work/units/x/lib/systemd/system/"*.service "$work/units/"
  for unit in brindlebox-storage.service brindlebox-storage@disk1.service; do
    out=$(cd "$work/units" && timeout 60 systemd-analyze verify --man=no "$work/units/$unit" 2>&1 || true)
    out=$(grep -v 'Command /usr/bin/brindlebox-storage is not executable' <<<"$out" || true)
    [ -z "$out" ] || fail "systemd-analyze verify $unit:
$out"
  done
fi

step "install into a scratch root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
: >"$root/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
sdpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' brindlebox-storage)" = "install ok installed" ] ||
  fail "not installed: $(cat "$work/install.log")"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' brindlebox-storage >"$work/conffiles"
for c in /etc/brindlebox/storage.ini /etc/logrotate.d/brindlebox-storage; do
  grep -q "^ $c [0-9a-f]\{32\}$" "$work/conffiles" || fail "$c not registered as a conffile"
done
[ -x "$root/usr/bin/brindlebox-storage" ] || fail "no executable"

pw=$(grep '^brindlebox:' "$root/etc/passwd") || fail "no brindlebox user"
gr=$(grep '^brindlebox:' "$root/etc/group") || fail "no brindlebox group"
uid=$(cut -d: -f3 <<<"$pw")
gid=$(cut -d: -f3 <<<"$gr")
[ "$(cut -d: -f4 <<<"$pw")" = "$gid" ] || fail "the user's group is not brindlebox: $pw"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "not a system user: $pw"
[ "$(cut -d: -f7 <<<"$pw")" = /usr/sbin/nologin ] || fail "the user can log in: $pw"
for d in /var/lib/brindlebox /var/log/brindlebox; do
  [ "$(stat -c '%u:%g %a' "$root$d")" = "$uid:$gid 750" ] ||
    fail "$d: $(stat -c '%u:%g %a' "$root$d"), expected $uid:$gid 750"
done
[ "$(stat -c '%u:%g %a' "$root/etc/brindlebox/storage.ini")" = "0:$gid 640" ] ||
  fail "storage.ini: $(stat -c '%u:%g %a' "$root/etc/brindlebox/storage.ini")"

step "install again (the upgrade path of the maintainer scripts)"
sdpkg -i "$deb" >"$work/install2.log" 2>&1 || { cat "$work/install2.log" >&2; fail "second dpkg -i"; }
[ "$(grep -c '^brindlebox:' "$root/etc/passwd")" = 1 ] || fail "user created twice"
[ "$(grep -c '^brindlebox:' "$root/etc/group")" = 1 ] || fail "group created twice"
[ "$(grep '^brindlebox:' "$root/etc/passwd")" = "$pw" ] || fail "user changed"

step "start the nodes from the installed units"
port_free() { ! ss -Htln "( sport = :$1 )" | grep -q .; }
base=""
for _ in $(seq 200); do
  # Below the ephemeral range, so that no outgoing connection takes one.
  p=$((10000 + RANDOM % 20000))
  ok=1
  for i in 0 1 2 3 4; do port_free $((p + i)) || ok=0; done
  if [ $ok = 1 ]; then
    base=$p
    break
  fi
done
[ -n "$base" ] || fail "no free ports"
master_port=$base
ports=($((base + 1)) $((base + 3))) # each node also takes the next port

http_code() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" || true; }

"$standin" -listen "127.0.0.1:$master_port" >"$work/master.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ "$(http_code "http://127.0.0.1:$master_port/health")" = 200 ] && break
  sleep 0.1
done
[ "$(http_code "http://127.0.0.1:$master_port/health")" = 200 ] || fail "the stand-in master did not start"

# The per-disk instance's file, made from the installed one as README.md
# says.
conf=$root/etc/brindlebox
sed -e 's/^id = .*/id = storage-disk1/' -e 's/^listen_port = .*/listen_port = 9102/' \
  -e 's#^\(data_dir\|chunk_dir\) = /var/lib/brindlebox#&/disk1#' \
  -e 's|^file = /var/log/brindlebox/storage|&-disk1|' \
  "$conf/storage.ini" >"$conf/storage-disk1.ini"
install -d -o "$uid" -g "$gid" -m 0750 "$root/var/lib/brindlebox/disk1"
# Both files with their /var paths in the scratch root and the stand-in as
# master; the listening address comes from the environment below.
for f in "$conf/storage.ini" "$conf/storage-disk1.ini"; do
  sed -i -e "s|/var/lib/brindlebox|$root/var/lib/brindlebox|g" \
    -e "s|/var/log/brindlebox|$root/var/log/brindlebox|g" \
    -e "s/^master_port = .*/master_port = $master_port/" "$f"
done

# Starts the node of UNIT (with %i as INSTANCE) the way systemd would: the
# unit's ExecStart with every absolute path taken in the scratch root, as its
# User and Group with no new privileges, in its WorkingDirectory, with its
# UMask and LimitNOFILE and an environment of only PATH and the listening
# address. Sets started_pid.
start_node() { # UNIT INSTANCE PORT NAME
  local unit=$root/lib/systemd/system/$1 inst=$2 port=$3 name=$4
  local exec wd user group umask nofile nice w uid_ gid_
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$(wc -l <<<"$exec")" = 1 ] || fail "$1: not one ExecStart"
  exec=${exec//%i/$inst}
  exec=${exec#[-@+!:]}
  local -a words cmd=()
  read -r -a words <<<"$exec"
  for w in "${words[@]}"; do
    [[ $w == /* ]] && w=$root$w
    cmd+=("$w")
  done
  [ "${cmd[0]}" = "$root/usr/bin/brindlebox-storage" ] || fail "$1 runs ${cmd[0]}"
  wd=$(field "$unit" WorkingDirectory)
  wd=${wd//%i/$inst}
  user=$(field "$unit" User)
  group=$(field "$unit" Group)
  umask=$(field "$unit" UMask)
  nofile=$(field "$unit" LimitNOFILE)
  nice=$(field "$unit" LimitNICE)
  uid_=$(grep "^$user:" "$root/etc/passwd" | cut -d: -f3) || fail "$1: User=$user does not exist"
  gid_=$(grep "^$group:" "$root/etc/group" | cut -d: -f3) || fail "$1: Group=$group does not exist"
  [ "$(field "$unit" NoNewPrivileges)" = yes ] || fail "$1: NoNewPrivileges"
  (
    cd "$root${wd}"
    umask "${umask:-0022}"
    if [ -n "$nofile" ]; then ulimit -n "$nofile" 2>/dev/null || true; fi
    # A nice level +N or -N is the limit 20 - N (not every container may
    # raise it).
    if [[ $nice == [+-]* ]]; then ulimit -e $((20 - nice)) 2>/dev/null || true; fi
    exec setpriv --reuid="$uid_" --regid="$gid_" --clear-groups --no-new-privs \
      env -i PATH=/usr/bin:/bin BX_NODE_LISTEN_HOST=127.0.0.1 BX_NODE_LISTEN_PORT="$port" \
      ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} \
      "${cmd[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err" &
  started_pid=$!
}

names=(default disk1)
node_pids=()
start_node brindlebox-storage.service "" "${ports[0]}" default
pids+=("$started_pid")
node_pids+=("$started_pid")
start_node brindlebox-storage@.service disk1 "${ports[1]}" disk1
pids+=("$started_pid")
node_pids+=("$started_pid")

node_failed() { # INDEX MESSAGE
  local n=${names[$1]}
  echo "--- $n: standard output" >&2
  tail -n 30 "$work/$n.out" >&2 || true
  echo "--- $n: standard error" >&2
  tail -n 30 "$work/$n.err" >&2 || true
  local logs
  logs=$(ls "$root"/var/log/brindlebox/*.log 2>/dev/null || true)
  for l in $logs; do
    echo "--- $l" >&2
    tail -n 30 "$l" >&2
  done
  fail "$n: $2"
}

for i in 0 1; do
  health=http://127.0.0.1:$((ports[i] + 1))/health
  code=""
  for _ in $(seq 600); do # 60 s: a sanitizer build starts slowly
    code=$(http_code "$health")
    [ "$code" = 200 ] && break
    alive "${node_pids[$i]}" || node_failed $i "exited before /health answered"
    sleep 0.1
  done
  [ "$code" = 200 ] || node_failed $i "/health answered ${code:-nothing} within 60 s"
  echo "${names[$i]}: /health 200 on port $((ports[i] + 1))"
done

for i in 0 1; do
  api=http://127.0.0.1:${ports[i]}
  head -c 100000 /dev/urandom >"$work/chunk-$i"
  [ "$(http_code --data-binary @"$work/chunk-$i" "$api/internal/chunk/write?chunk_id=c$i&file_id=f&index=0")" = 200 ] ||
    node_failed $i "a write failed"
  curl -s --max-time 5 -o "$work/read-$i" "$api/internal/chunk/read/c$i" || node_failed $i "a read failed"
  cmp -s "$work/chunk-$i" "$work/read-$i" || node_failed $i "read back other bytes than written"
done
# Each node has its own store and log, in the folders its file names.
for d in /var/lib/brindlebox/chunks /var/lib/brindlebox/disk1/chunks; do
  [ -d "$root$d/meta" ] || fail "no store in $d"
  [ "$(stat -c %u "$root$d/meta")" = "$uid" ] || fail "$d/meta is not the node user's"
done
[ "$(find "$root/var/lib/brindlebox/chunks" -type f -name 'c0*' | wc -l)" -gt 0 ] &&
  [ "$(find "$root/var/lib/brindlebox/disk1/chunks" -type f -name 'c1*' | wc -l)" -gt 0 ] &&
  [ "$(find "$root/var/lib/brindlebox/chunks" -type f -name 'c1*' | wc -l)" = 0 ] ||
  fail "the chunks are not each in their node's store"
for l in storage.log storage-disk1.log; do
  [ -s "$root/var/log/brindlebox/$l" ] || fail "no log $l"
  [ "$(stat -c '%u %a' "$root/var/log/brindlebox/$l")" = "$uid 640" ] ||
    fail "$l: $(stat -c '%u %a' "$root/var/log/brindlebox/$l") (the unit's UMask gives 640)"
done
nodes=$(curl -s --max-time 5 "http://127.0.0.1:$master_port/nodes")
for id in storage-1 storage-disk1; do
  grep -q "\"$id\"" <<<"$nodes" || fail "$id did not register with the master: $nodes"
done

step "stop the nodes with SIGTERM"
for i in 0 1; do kill -TERM "${node_pids[$i]}"; done
for i in 0 1; do
  for _ in $(seq 600); do
    alive "${node_pids[$i]}" || break
    sleep 0.1
  done
  alive "${node_pids[$i]}" && node_failed $i "still running 60 s after SIGTERM"
  status=0
  wait "${node_pids[$i]}" || status=$?
  [ "$status" = 0 ] || node_failed $i "exited with status $status after SIGTERM"
  echo "${names[$i]}: stopped, status 0"
done
pids=("${pids[0]}")
for d in /var/lib/brindlebox/chunks /var/lib/brindlebox/disk1/chunks; do
  [ -f "$root$d/clean-stop.index" ] || fail "no clean-stop index in $d"
done

step "logrotate with the installed rule"
# Run in a mount namespace of its own that sees the scratch root's passwd and
# group files, so that the rule's user resolves as it would on the installed
# system; its folder is taken in the scratch root.
if ! command -v logrotate >/dev/null; then
  fail "logrotate is not installed (scripts/install-deps.sh installs it)"
elif ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: no mount namespace here for logrotate"
else
  sed -e "s|/var/log/brindlebox|$root/var/log/brindlebox|g" \
    "$root/etc/logrotate.d/brindlebox-storage" >"$work/logrotate.conf"
  first=$(head -n 1 "$root/var/log/brindlebox/storage.log")
  timeout 60 unshare --mount --propagation private sh -c '
    mount --bind "$1/etc/passwd" /etc/passwd && mount --bind "$1/etc/group" /etc/group &&
      exec logrotate -f -s "$2" "$3"' sh "$root" "$work/logrotate.state" "$work/logrotate.conf" \
    >"$work/logrotate.log" 2>&1 || { cat "$work/logrotate.log" >&2; fail "logrotate"; }
  for l in storage.log storage-disk1.log; do
    f=$root/var/log/brindlebox/$l
    [ -f "$f" ] && [ ! -s "$f" ] || fail "$l was not replaced by an empty file"
    [ "$(stat -c '%u:%g %a' "$f")" = "$uid:$gid 640" ] || fail "new $l: $(stat -c '%u:%g %a' "$f")"
    [ -s "$f.1" ] || fail "$l.1 missing"
  done
  [ "$(head -n 1 "$root/var/log/brindlebox/storage.log.1")" = "$first" ] ||
    fail "storage.log.1 is not the old log"
fi

step "purge"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /lib/systemd/system/brindlebox-storage.service \
  "$root/etc/systemd/system/multi-user.target.wants/brindlebox-storage.service"
ln -s /lib/systemd/system/brindlebox-storage@.service \
  "$root/etc/systemd/system/multi-user.target.wants/brindlebox-storage@disk1.service"
sdpkg --purge brindlebox-storage >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge"; }
for f in /usr/bin/brindlebox-storage /etc/brindlebox/storage.ini /etc/logrotate.d/brindlebox-storage \
  /lib/systemd/system/brindlebox-storage.service /lib/systemd/system/brindlebox-storage@.service \
  /var/log/brindlebox; do
  [ ! -e "$root$f" ] || fail "$f left after purge"
done
[ -z "$(ls "$root/etc/systemd/system/multi-user.target.wants")" ] || fail "enablement links left after purge"
# Kept: the chunk data, the user that owns it, and the file the
# administrator made.
[ -f "$root/var/lib/brindlebox/chunks/clean-stop.index" ] || fail "purge removed the chunk data"
grep -q '^brindlebox:' "$root/etc/passwd" || fail "purge removed the user that owns the data"
[ -f "$root/etc/brindlebox/storage-disk1.ini" ] || fail "purge removed the administrator's file"

host_after=$(
  getent passwd brindlebox || true
  ls -ld /var/lib/brindlebox /var/log/brindlebox /etc/brindlebox 2>/dev/null || true
)
[ "$host_before" = "$host_after" ] || fail "the machine's own user or folders changed:
before: $host_before
after:  $host_after"

echo "package test passed in $SECONDS s"
