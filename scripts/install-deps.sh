#!/usr/bin/env bash
# Installs every Debian package the build, the program and the test suite need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ccache mold
  # the sanitizer test tree and its fuzz drivers (libFuzzer comes with clang's runtime)
  clang-16 libclang-rt-16-dev
  libboost1.81-dev
  nlohmann-json3-dev libsqlite3-dev libxlsxwriter-dev libzip-dev libpugixml-dev
  libssl-dev libcli11-dev libfltk1.3-dev libkainjow-mustache-dev libvalijson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev zlib1g-dev
  # run time and desktop
  xdg-utils openssl
  # test peers
  sqlite3 curl socat mbpoll python3 python3-pymodbus python3-serial python3-serial-asyncio
  python3-openpyxl python3-websockets python3-jsonschema python3-pyvisa python3-pyvisa-py
  nginx-light
  python3-xmltodict libxml2-utils wrk xvfb chromium nodejs
  libreoffice-calc-nogui
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian ships npm apart from nodejs; other node builds carry it inside.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Browser-test driver (no browser download: it drives Debian's chromium).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/browser/package.json" ] && [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
  (cd "$here/tests/browser" && npm install --no-audit --no-fund --silent)
fi
