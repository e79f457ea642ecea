#!/usr/bin/env bash
# Installs the build into a temporary prefix, as an integrator would, and
# follows the README against it, line for line: the examples with the CMake
# package, a host with pkg-config (shared, and static where built), a local
# server through the installed vsh-local folder; then the same from a copy
# of the tree moved elsewhere.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR CC [FLAGS]
# shellcheck source-path=SCRIPTDIR source=installed.sh
. "$(dirname "$0")/installed.sh" vizedururid "$@"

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

# The documents and manual pages.
for f in README.md LICENSE CHANGELOG.md format.md vizedururid.def; do
  [ -f "$prefix/share/doc/vizedururid/$f" ] || fail "share/doc/vizedururid/$f not installed"
done
pages=(qvr vsh)
[ -x "$build/server/zkqvrctl" ] && pages+=(zkqvrctl)
for page in "${pages[@]}"; do
  man=$prefix/share/man/man1/$page.1
  [ -f "$man" ] || fail "manual page $page.1 not installed"
  if command -v groff > /dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
  fi
done

# The README's own lines, run as a reader would against this prefix: each is
# taken from the README, so that the two cannot drift apart.
# readme_line TEXT: TEXT is a line of the README's (indented as code), now
# in $line.
readme_line() {
  grep -Fx -- "    $1" "$src/README.md" > /dev/null || fail "the README has no line: $1"
  line=$1
}
PREFIX=$prefix
export PREFIX CC="$cc" CFLAGS="$flags" LDFLAGS="$flags"
cmake() { command "$cmake_bin" "$@"; }
cc() { command "$cc_bin" $flags "$@"; }
cmake_bin=$cmake cc_bin=$cc
work=$tmp/work
mkdir "$work"
ln -s "$src/examples" "$work/examples"
cp "$src/examples/identify.c" "$work/app.c"
cd "$work"

# 1. The CMake package, with the examples' build lines.
readme_line 'cmake -S examples -B build-examples -DCMAKE_PREFIX_PATH="$PREFIX"'
eval "$line" \
  > "$tmp/cmake.log" || { cat "$tmp/cmake.log"; fail "configuring the examples"; }
readme_line 'cmake --build build-examples'
eval "$line" > "$tmp/build.log" ||
  { cat "$tmp/build.log"; fail "building the examples"; }
got=$(build-examples/identify_example "$doc")
[ "$got" = "$want  $doc" ] || fail "CMake-built example printed '$got', want '$want  $doc'"
[ "$(build-examples/host_example identify "$doc")" = "$want" ] || fail "host example"

# 2. pkg-config, with the README's line; the program starts on its own.
readme_line 'cc app.c $(pkg-config --cflags --libs vizedururid) -Wl,-rpath,"$(pkg-config --variable=libdir vizedururid)" -o app'
pc_line=$line
eval "$pc_line"
[ "$(env -u LD_LIBRARY_PATH ./app "$doc")" = "$want  $doc" ] || fail "pkg-config-built example"
readme_line 'QVR_TRACE=off ./app letter.txt'
run_line=$line
cp "$doc" letter.txt
[ "$(eval "$run_line")" = "$want  letter.txt" ] || fail "the README's run line"

# 3. The static library, where the build made one: no libvizedururid.so
# needed, by CMake and by pkg-config.
if [ -f "$libdir/libvizedururid.a" ]; then
  [ -x build-examples/identify_static ] || fail "the CMake package has no static target"
  rm app
  readme_line 'cc app.c $(pkg-config --static --cflags --libs vizedururid-static) -o app'
  eval "$line"
  for program in ./app build-examples/identify_static; do
    if readelf -d "$program" | grep -q 'NEEDED.*libvizedururid'; then
      fail "$program needs the shared library"
    fi
    [ "$("$program" "$doc")" = "$want  $doc" ] || fail "$program (static)"
  done
  grep -q '^Requires.private: libcrypto' "$PKG_CONFIG_PATH/vizedururid-static.pc" ||
    fail "vizedururid-static.pc has no Requires.private"
  grep -q '^Libs.private: ' "$PKG_CONFIG_PATH/vizedururid-static.pc" ||
    fail "vizedururid-static.pc has no Libs.private"
  echo "static library: linked by CMake and by pkg-config"
else
  echo "static library: not built (-DVZ_STATIC=ON builds it)"
fi

# 4. The installed tool finds the installed library on its own.
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/qvr" identify "$doc")" = "$want" ] || fail "installed qvr"
"$prefix/bin/qvr" --help > /dev/null || fail "qvr --help"
"$prefix/bin/qvr" --version | grep -q "^qvr $version (libvizedururid $version)$" ||
  fail "qvr --version"

# 5. Develop without SSH: the README's five lines, then server calls through
# the installed folder whose vsh is vsh-local (the login reads the password
# from standard input here: there is no terminal).
if [ -x "$prefix/bin/zkqvrctl" ]; then
  [ "$(readlink -f "$prefix/libexec/vizedururid/local/vsh")" = "$(readlink -f "$prefix/bin/vsh-local")" ] ||
    fail "libexec/vizedururid/local/vsh is not vsh-local"
  (
    export HOME=$tmp/home PATH="$prefix/bin:$PATH"
    unset CONF_DIR USERPROFILE XDG_CONFIG_HOME
    mkdir "$HOME"
    readme_line 'export QVR_LOCAL_STORE="$HOME/vz-store" PATH="$PREFIX/libexec/vizedururid/local:$PATH"'
    eval "$line"
    readme_line 'zkqvrctl --store "$QVR_LOCAL_STORE" init'
    eval "$line"
    readme_line 'zkqvrctl --store "$QVR_LOCAL_STORE" user add alice'
    eval "$line" <<< 'pw 1' > /dev/null
    readme_line 'qvr config-server localhost 22'
    eval "$line" > /dev/null
    readme_line 'qvr login alice --write-identity'
    eval "$line --password-stdin" <<< 'pw 1' |
      grep -q "logged in as alice (user 1) online" || fail "login through vsh-local"
    [ "$(qvr list-devices < /dev/null)" = "0 devices" ] || fail "a server call without a password"
    # The session ends at the server: qvr says so, and the way back works.
    zkqvrctl --store "$QVR_LOCAL_STORE" session end alice > /dev/null
    if qvr list-devices 2> "$tmp/ended" < /dev/null; then fail "an ended session was served"; fi
    grep -q 'the server says the session has ended: log in again with "qvr login --online"' \
      "$tmp/ended" || fail "ended session said: $(cat "$tmp/ended")"
    qvr login --online --password-stdin <<< 'pw 1' > /dev/null || fail "qvr login --online"
    [ "$(qvr list-devices < /dev/null)" = "0 devices" ] || fail "after qvr login --online"
    if qvr report sales -o "$tmp/sales.csv" 2> "$tmp/refused"; then fail "an unknown report"; fi
    grep -q "the server has no report named sales" "$tmp/refused" ||
      fail "unknown report said: $(cat "$tmp/refused")"
  ) || exit 1
  echo "develop without SSH: the README's lines and server calls through vsh-local"
fi

# 6. A moved tree still works: the package and the tool are relative.
mv "$prefix" "$tmp/moved"
PKG_CONFIG_PATH=${PKG_CONFIG_PATH/$prefix/$tmp/moved}
rm app
eval "$pc_line"
[ "$(env -u LD_LIBRARY_PATH ./app "$doc")" = "$want  $doc" ] || fail "example against the moved tree"
[ "$("$tmp/moved/bin/qvr" identify "$doc")" = "$want" ] || fail "moved qvr"
[ ! -x "$build/server/zkqvrctl" ] || server_loads_module "$tmp/moved/bin/zkqvrctl"
echo "install test passed: $version"
