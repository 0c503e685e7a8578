#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need.
# Skips apt entirely when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  nlohmann-json3-dev libfmt-dev libasio-dev libcurl4-openssl-dev ca-certificates
  libbrotli-dev libpng-dev libssl-dev libsodium-dev
  # the Windows build: the cross compiler, Wine to run its tests, and what
  # scripts/win-deps.sh needs to build the libraries Windows lacks
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64
  dpkg-dev autoconf automake libtool
  # the Windows installers
  nsis wixl
  libgtest-dev libgmock-dev libbenchmark-dev
  # the Linux desktop backend
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libpulse-dev
  # tests: a display, a sound server, speech, input, screenshots, a browser
  xvfb xauth x11-utils xdotool xterm dbus dbus-x11 pulseaudio espeak-ng sox
  imagemagick chromium python3
)

missing=()
# Node.js may come from another source with npm inside; only ask Debian when it is absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
