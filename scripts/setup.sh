#!/usr/bin/env bash
# Installs every Debian package the build, the client and the tests need. Idempotent.
set -euo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils x11-apps openbox imagemagick
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  python3 ca-certificates nodejs
  clang-19 libclang-rt-19-dev
  unicode-data
  stress-ng elfutils python3-gi gir1.2-webkit2-4.1
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The page-script linter (package.json). Debian's npm goes with Debian's nodejs; a node that
# brings its own npm needs nothing more.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
if ! cmp -s "$root/package-lock.json" "$root/node_modules/.vx-installed-lock" 2>/dev/null; then
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/package-lock.json" "$root/node_modules/.vx-installed-lock"
fi
