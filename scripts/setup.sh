#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Safe to run again: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache clang clang-tidy cppcheck gcovr lcov
  libgtest-dev libgmock-dev libcli11-dev librapidcheck-dev
  libunicorn-dev libcapstone-dev libelf-dev pkg-config
  binutils gcc-arm-none-eabi binutils-arm-none-eabi
  libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm
  python3
  sigrok-cli gtkwave
  libdw-dev libcpp-httplib-dev chromium openocd gdb-multiarch
  slurmctld slurmd slurm-client munge
)

# The dashboard's browser test runs on Node.js; a machine without it gets Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core from the npm registry drives Debian's Chromium in the dashboard's test.
browser_test="$(cd "$(dirname "$0")/.." && pwd)/tests/probe/browser"
if [ ! -d "$browser_test/node_modules/playwright-core" ]; then
  echo "setup: installing the dashboard test's npm packages"
  (cd "$browser_test" && npm ci --no-audit --no-fund --loglevel=error)
fi
