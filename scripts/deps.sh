#!/usr/bin/env bash
# Installs the Debian packages that building and running talvik need; with
# --tests also those of the tests, the Windows build and its installers.
# Skips apt entirely when everything is already there. Only this step needs
# root: it asks sudo when it is not run as root.
# Usage: scripts/deps.sh [--tests]
set -euo pipefail

# Building the Linux program and running it on a desktop.
build_packages=(
  build-essential cmake pkg-config git
  nlohmann-json3-dev libfmt-dev libasio-dev libcurl4-openssl-dev ca-certificates
  libbrotli-dev libpng-dev libssl-dev libsodium-dev
  glslc spirv-headers libvulkan-dev
  # the Linux desktop backend
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libpulse-dev
)

# The tests and the benchmarks.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # the Windows build: the cross compiler, Wine to run its tests, and what
  # scripts/win-deps.sh needs to build the libraries Windows lacks
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64
  dpkg-dev autoconf automake libtool
  # the Windows installers, and minisign to sign an update in their test
  nsis wixl minisign
  # a display, a sound server, speech, input, screenshots, a browser, a GPU driver
  xvfb xauth x11-utils xdotool xterm xcompmgr dbus dbus-x11 pulseaudio espeak-ng sox
  imagemagick chromium python3 mesa-vulkan-drivers
)

packages=("${build_packages[@]}")
case ${1:-} in
  --tests) packages+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--tests]" >&2; exit 2 ;;
esac

missing=()
# Node.js (the web interface's build) may come from another source with npm
# inside; only ask Debian when it is absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -eq 0 ]]; then
    sudo=
  elif command -v sudo >/dev/null 2>&1; then
    sudo=sudo
  else
    echo "deps.sh: installing ${missing[*]} needs root, and sudo is not installed: run it as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

# The web interface's build tools need Node.js 20.19 or newer; Debian 12's own
# is 18, with which the build fails far from the cause.
node_version=$(node --version 2>/dev/null || echo v0)
IFS=. read -r node_major node_minor _ <<<"${node_version#v}"
if (( node_major < 20 || (node_major == 20 && node_minor < 19) )); then
  echo "deps.sh: the web interface needs Node.js 20.19 or newer, this machine has $node_version" >&2
  exit 1
fi
