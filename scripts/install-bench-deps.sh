#!/usr/bin/env bash
# Installs the Debian packages `make bench` needs beside the build ones:
# nginx (the comparison server, with its WebDAV module for PUT), wrk (load),
# gnuplot-nox (the plot), python3 (idle-connection and trickle clients),
# openssl (the hashing limit) and procps/iproute2 (RSS, free ports).
# Idempotent: apt runs only when something is missing. The distribution's
# nginx service is never started here: the benchmark runs a private instance.
set -euo pipefail

packages=(nginx wrk gnuplot-nox python3 openssl procps iproute2 curl coreutils)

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
  # Keep the package scripts from starting the system-wide nginx: a
  # policy-rc.d that refuses every start, put there only for this install.
  policy=/usr/sbin/policy-rc.d
  placed_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    placed_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  status=0
  { $SUDO apt-get update -qq &&
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } || status=$?
  if [ "$placed_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi
  if [ "$status" -ne 0 ]; then exit "$status"; fi
fi

# The uploads are compared with WebDAV PUT, which needs this module.
if ! nginx -V 2>&1 | grep -q -- '--with-http_dav_module'; then
  echo "nginx lacks http_dav_module (nginx -V); install Debian's nginx package" >&2
  exit 1
fi
