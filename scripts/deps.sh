#!/usr/bin/env bash
# Checks the Debian packages the build, the tests and the demo need, and installs the missing ones
# (as root, or through sudo without a password prompt). Where neither is possible it says which
# command to run and fails. `deps.sh fuzz`: also what `make fuzz` needs (clang and libFuzzer).
set -euo pipefail

# dpkg-dev: make package reads the programs' library dependencies with dpkg-shlibdeps.
# chromium and chromium-driver: the browser test of kvnhost serve's page (it skips without them).
# lintian checks the package in its test; libsystemd-dev for the service manager.
packages=(cmake g++ make libgtest-dev libbenchmark-dev libcli11-dev libssl-dev openssl lrzsz socat
          dpkg-dev libcpp-httplib-dev nlohmann-json3-dev pkgconf chromium chromium-driver lintian
          libsystemd-dev)
if [[ ${1:-} == fuzz ]]; then packages+=(clang libclang-rt-14-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
