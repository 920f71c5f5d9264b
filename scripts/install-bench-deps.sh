#!/usr/bin/env bash
# Installs the Debian packages `make bench` needs beside the build ones:
# nginx and h2o (the comparison servers; nginx with its WebDAV module for
# PUT), wrk (load), gnuplot-nox (the plot), python3 (idle-connection and
# trickle clients), openssl (the hashing limit) and procps/iproute2 (RSS,
# free ports). Idempotent: apt runs only when something is missing. The
# distribution's nginx and h2o services are never started here: the
# benchmark runs private instances of both.
set -euo pipefail

packages=(nginx h2o wrk gnuplot-nox python3 openssl procps iproute2 curl coreutils)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  # Keep the package scripts from starting the system-wide nginx or h2o: a
  # policy-rc.d that refuses every start, put there only for this install.
  # One already in place is kept when it refuses both; one that would let
  # either start is set aside meanwhile and put back afterwards.
  policy=/usr/sbin/policy-rc.d
  saved_policy=$policy.bx-bench-saved
  placed_policy=0
  refuses() { [ -x "$policy" ] && { "$policy" "$1" start >/dev/null 2>&1; [ $? -eq 101 ]; }; }
  if ! refuses nginx || ! refuses h2o; then
    if [ -e "$policy" ]; then $SUDO mv "$policy" "$saved_policy"; fi
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    placed_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  status=0
  { $SUDO apt-get update -qq &&
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } || status=$?
  if [ "$placed_policy" -eq 1 ]; then
    $SUDO rm -f "$policy"
    if [ -e "$saved_policy" ]; then $SUDO mv "$saved_policy" "$policy"; fi
  fi
  if [ "$status" -ne 0 ]; then exit "$status"; fi
fi

# The uploads are compared with WebDAV PUT, which needs this module.
if ! nginx -V 2>&1 | grep -q -- '--with-http_dav_module'; then
  echo "nginx lacks http_dav_module (nginx -V); install Debian's nginx package" >&2
  exit 1
fi
