#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and try the filter and
# the printer application (PAPPL; MuPDF's mutool for its PDF jobs; PAM and
# avahi's client for its logins and discovery; ipptool, Chromium and
# python3-websocket for its IPP and browser
# tests, iproute2 for the test of a client from another address, avahi's
# daemon and tools with D-Bus for the test of a printer found on the
# network in namespaces of its own, gdb for a hung test server's threads'
# stacks), and to
# build and check the Debian packages (dpkg-dev, lintian, man-db) and the
# formatting and lint (clang-format, clang-tidy).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcups2-dev libgtest-dev libgmock-dev libpng-dev libbenchmark-dev
  clang libclang-rt-dev
  cups cups-client cups-filters cups-ppdc ghostscript mupdf-tools
  valgrind gdb
  dpkg-dev lintian man-db systemd clang-format clang-tidy
  libpappl-dev libjpeg-dev cups-ipp-utils chromium python3-websocket
  avahi-daemon avahi-utils dbus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
