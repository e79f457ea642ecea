# shellcheck shell=bash disable=SC2034  # the variables are the sourcing test's
# The opening both install tests share, sourced by them: their arguments
# taken apart, a temporary folder removed on every exit, and the build
# installed into a prefix in it, found through the pkg-config file of the
# library NAME.
# Usage: . installed.sh NAME CMAKE BUILD_DIR SOURCE_DIR CC [FLAGS]
# Sets cmake, build, src, cc, flags, tmp, prefix, pc, PKG_CONFIG_PATH,
# libdir, version and major; defines fail.
set -euo pipefail
name=$1 cmake=$2 build=$(cd "$3" && pwd) src=$(cd "$4" && pwd) cc=$5 flags=${6:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" > "$tmp/install.log"
pc=$(find "$prefix" -name "$name.pc")
[ -n "$pc" ] || fail "no pkg-config file $name.pc installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir "$name")
version=$(pkg-config --modversion "$name")
major=${version%%.*}
