#!/usr/bin/env bash
# Installs the build into a temporary prefix, as an integrator would, and
# builds the C examples against it with the CMake package and with
# pkg-config; then runs them, the installed qvr, and the same from a copy of
# the tree moved elsewhere.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR CC [FLAGS]
set -euo pipefail
cmake=$1 build=$2 src=$3 cc=$4 flags=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" > "$tmp/install.log"
pc=$(find "$prefix" -name vizedururid.pc)
[ -n "$pc" ] || fail "no pkg-config file installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir vizedururid)
version=$(pkg-config --modversion vizedururid)
major=${version%%.*}

# The shared library with its soname links.
[ -f "$prefix/include/vizedururid.h" ] || fail "header not installed"
[ "$(readlink "$libdir/libvizedururid.so")" = "libvizedururid.so.$major" ] ||
  fail "libvizedururid.so does not link to the soname"
[ "$(readlink "$libdir/libvizedururid.so.$major")" = "libvizedururid.so.$version" ] ||
  fail "the soname does not link to the library"
soname=$(readelf -d "$libdir/libvizedururid.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libvizedururid.so.$major" ] || fail "soname $soname"
# Run-time dependencies: libcrypto and the C and C++ runtimes, nothing else
# (the sanitizer runtimes in a sanitizer build).
readelf -d "$libdir/libvizedururid.so.$version" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  while read -r needed; do
    case "$needed" in
      libcrypto.so.*|libstdc++.so.*|libgcc_s.so.*|libc.so.*|libm.so.*|ld-linux*) ;;
      libasan.so.*|libubsan.so.*) [ -n "$flags" ] || fail "needs $needed" ;;
      *) fail "the library needs $needed" ;;
    esac
  done
tools=(qvr vsh vsh-local)
[ -x "$build/server/zkqvrctl" ] && tools+=(zkqvrctl)
for tool in "${tools[@]}"; do
  [ -x "$prefix/bin/$tool" ] || fail "$tool not installed"
done
# The server: libpq only in its PostgreSQL module, installed beside it and
# found there, in a moved tree too (step 4).
server_loads_module() {  # a database store reaches libpq, not a load error
  local err
  err=$("$1" --store "host=$tmp/no-db dbname=x" user list 2>&1 >/dev/null) && return 1
  case "$err" in *"cannot connect to the database"*) ;; *) fail "$1 with a database: $err" ;; esac
}
if [ -x "$build/server/zkqvrctl" ]; then
  [ -f "$prefix/bin/zkqvrctl-pg.so" ] || fail "zkqvrctl-pg.so not installed beside zkqvrctl"
  ! readelf -d "$prefix/bin/zkqvrctl" | grep -q 'NEEDED.*libpq' || fail "zkqvrctl itself needs libpq"
  readelf -d "$prefix/bin/zkqvrctl-pg.so" | grep -q 'NEEDED.*libpq' || fail "the module lacks libpq"
  server_loads_module "$prefix/bin/zkqvrctl"
fi

doc=$tmp/doc
head -c 12345 /dev/urandom > "$doc"
want="F0$(md5sum < "$doc" | cut -c1-32)$(printf '%02x' $((12345 % 256)))"

# 1. The CMake package.
"$cmake" -S "$src/examples" -B "$tmp/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  > "$tmp/cmake.log" || { cat "$tmp/cmake.log"; fail "configuring the examples"; }
"$cmake" --build "$tmp/with-cmake" > "$tmp/build.log" || { cat "$tmp/build.log"; fail "building"; }
got=$("$tmp/with-cmake/identify_example" "$doc")
[ "$got" = "$want  $doc" ] || fail "CMake-built example printed '$got', want '$want  $doc'"
[ "$("$tmp/with-cmake/host_example" identify "$doc")" = "$want" ] || fail "host example"

# 2. pkg-config.
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$src/examples/identify.c" $(pkg-config --cflags --libs vizedururid) \
  -Wl,-rpath,"$libdir" -o "$tmp/identify-pc"
[ "$("$tmp/identify-pc" "$doc")" = "$want  $doc" ] || fail "pkg-config-built example"

# 3. The installed tool finds the installed library on its own.
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/qvr" identify "$doc")" = "$want" ] || fail "installed qvr"
"$prefix/bin/qvr" --help > /dev/null || fail "qvr --help"

# 4. A moved tree still works: the package and the tool are relative.
mv "$prefix" "$tmp/moved"
PKG_CONFIG_PATH=${PKG_CONFIG_PATH/$prefix/$tmp/moved}
libdir=$(pkg-config --variable=libdir vizedururid)
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$src/examples/identify.c" $(pkg-config --cflags --libs vizedururid) \
  -Wl,-rpath,"$libdir" -o "$tmp/identify-moved"
[ "$("$tmp/identify-moved" "$doc")" = "$want  $doc" ] || fail "example against the moved tree"
[ "$("$tmp/moved/bin/qvr" identify "$doc")" = "$want" ] || fail "moved qvr"
[ ! -x "$build/server/zkqvrctl" ] || server_loads_module "$tmp/moved/bin/zkqvrctl"
echo "install test passed: $version"
