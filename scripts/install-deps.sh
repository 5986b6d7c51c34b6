#!/usr/bin/env bash
# Installs the Debian packages that building and testing the bridge need.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libpcre2-dev libre2-dev libssl-dev
  libcurl4-openssl-dev libnghttp2-dev
  libgtest-dev libgmock-dev
  libclang-rt-14-dev llvm-14
  clang-format clang-tidy-16 iwyu
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  python3 curl procps openssl nghttp2-client iproute2 util-linux pcre2-utils
  chromium
  xvfb xauth dbus dbus-x11 xdotool imagemagick libglib2.0-bin xclip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere on a machine (it then brings its own npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq || true
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive Chromium through playwright-core, pinned in tests/browser.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  npm ci --prefix "$root/tests/browser" --no-audit --no-fund --silent
fi
