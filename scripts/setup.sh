#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, only where
# it is missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libssl-dev libgtest-dev libgmock-dev libcli11-dev
  nlohmann-json3-dev libfmt-dev libsqlite3-dev openssh-server openssh-client postgresql libpq-dev pgbouncer
  coreutils bash python3 python3-pytest python3-setuptools python3-wheel python3-venv)
# The fuzz targets need clang with its sanitizer and libFuzzer runtimes.
[ "${1:-}" = "--fuzz" ] && packages+=(clang libclang-rt-14-dev)
# The Windows cross-build: the mingw-w64 -posix compilers, the GoogleTest
# sources (built for Windows with the project) and Wine. Wine's CNG does
# AES-GCM through GnuTLS, which it loads at run time: libgnutls30 is named.
[ "${1:-}" = "--windows" ] && packages=(cmake make googletest gcc-mingw-w64-x86-64-posix
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64 libwine
  libgnutls30)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
