#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libasio-dev libplist-dev libcli11-dev
          nlohmann-json3-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
# make test-system: the package's tools (dpkg-shlibdeps, file), the container,
# the services the package runs on, and what its checks use.
if [[ "${1:-}" == "--system-test" ]]; then
  packages+=(dpkg-dev file systemd systemd-container dbus polkitd pkexec init-system-helpers
             util-linux python3 python3-dbus python3-gi jq login)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
elif command -v sudo >/dev/null; then
  sudo apt-get update -qq
  sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
