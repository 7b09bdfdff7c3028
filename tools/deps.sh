#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need; safe to run again.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libgl-dev
  libssl-dev openssl libcurl4-openssl-dev zlib1g-dev libsecret-1-dev libfontconfig-dev
  libxcb1-dev
  # the Secure Mode start test reads each window's own pixels
  libxcb-composite0-dev
  # the program: the system's CA store for HTTPS, gpg, the desktop's folders and openers
  ca-certificates gnupg xdg-user-dirs xdg-utils
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-aiosmtpd microsocks tinyproxy swaks locales
  dbus-daemon gnome-keyring
  # typing_bench and the key tests: an X server and real key events
  xvfb xdotool
  # the key tests with a window manager
  openbox
  # the key tests run again with every processor busy
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
