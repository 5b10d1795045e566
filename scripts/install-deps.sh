#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need and that are missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcurl4-openssl-dev libsodium-dev
  libbrotli-dev libarchive-dev nlohmann-json3-dev libidn2-dev libgtest-dev
  xvfb xauth dbus-x11 dbus minisign openssl imagemagick nodejs
  python3 python3-gi python3-dbus gir1.2-glib-2.0 x11-utils libx11-6 libxtst6 curl
  clang-19 libclang-rt-19-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# node may come from outside Debian's packages on some machines; that is fine.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]}"
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
