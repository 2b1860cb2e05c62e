#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Idempotent: does nothing when everything is present; runs apt-get update only when
# something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libasio-dev libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev liblua5.3-dev lua5.3
  libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev
  socat mosquitto mosquitto-clients python3-pymodbus python3-serial python3-serial-asyncio
  clang libclang-rt-14-dev tzdata systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
