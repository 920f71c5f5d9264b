#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: apt runs only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-context1.81-dev libboost-json1.81-dev
  libssl-dev zlib1g-dev liburing-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  curl procps iproute2 util-linux mount e2fsprogs
  prometheus-cpp-dev prometheus chromium
  dpkg-dev file passwd logrotate systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
