#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Idempotent: does nothing when everything is present; runs apt-get update only when
# something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libasio-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev liblua5.3-dev lua5.3
  libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev
  chromium
  socat mosquitto mosquitto-clients python3-pymodbus python3-serial python3-serial-asyncio
  libxml2-utils
  clang libclang-rt-14-dev tzdata systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js runs the OPC UA programs of the library stand-ins and of their tests: the one on the
# machine, else Debian's.
if ! command -v node > /dev/null 2>&1 || ! command -v npm > /dev/null 2>&1; then
  missing+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# node-opcua, pinned by platform/standins/package-lock.json; installed again only when the
# lock file changed.
standins="$(cd "$(dirname "$0")/.." && pwd)/platform/standins"
stamp="$standins/node_modules/.package-lock.json"
if [ ! -f "$standins/node_modules/node-opcua/package.json" ] || [ "$standins/package-lock.json" -nt "$stamp" ]; then
  echo "install-deps: npm ci in platform/standins"
  (cd "$standins" && npm ci --no-audit --no-fund --loglevel=error)
fi
