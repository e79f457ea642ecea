#!/usr/bin/env bash
# A C host of the companion library, built against an installed tree with
# the CMake package (vizedururid::ext) and with its pkg-config file, opens,
# unwraps and scans through it; it links the companion alone.
# Usage: companion_test.sh CMAKE BUILD_DIR SOURCE_DIR CC [FLAGS]
# shellcheck source-path=SCRIPTDIR source=installed.sh
. "$(dirname "$0")/installed.sh" vizedururid_ext "$@"
[ -f "$prefix/include/vizedururid_ext.h" ] || fail "the companion's header is not installed"
[ "$(readlink "$libdir/libvizedururid_ext.so.$major")" = "libvizedururid_ext.so.$version" ] ||
  fail "the companion's soname does not link to the library"

# 1. The CMake package; 2. pkg-config.
"$cmake" -S "$src/examples" -B "$tmp/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  > "$tmp/cmake.log" || { cat "$tmp/cmake.log"; fail "configuring the examples"; }
"$cmake" --build "$tmp/with-cmake" --target companion_example > "$tmp/build.log" ||
  { cat "$tmp/build.log"; fail "building"; }
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$src/examples/companion.c" $(pkg-config --cflags --libs vizedururid_ext) \
  -Wl,-rpath,"$libdir" -o "$tmp/companion-pc"

# The key from a private file, as a deployment would keep it.
key=$tmp/header.key
(umask 077 && echo 0123456789abcdef > "$key")
export QVR_HEADER_KEY_FILE=$key
unset QVR_HEADER_KEY

for host in "$tmp/with-cmake/companion_example" "$tmp/companion-pc"; do
  needed=$(readelf -d "$host" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -qx "libvizedururid_ext.so.$major" <<< "$needed" || fail "$host does not link the companion"
  ! grep -q '^libvizedururid\.so' <<< "$needed" || fail "$host links the first library too"

  folder=$tmp/folder
  rm -rf "$folder" && mkdir -p "$folder/sub"
  head -c 100000 /dev/urandom > "$folder/doc"
  cp "$folder/doc" "$tmp/original"
  echo plain > "$folder/sub/note"
  want="F0$(md5sum < "$folder/doc" | cut -c1-32)$(printf '%02x' $((100000 % 256)))"
  "$host" protect "$folder/doc" || fail "$host: protect"
  ! cmp -s "$folder/doc" "$tmp/original" || fail "$host: protect left the document plain"
  "$host" open "$folder/doc" > "$tmp/opened" || fail "$host: open"
  cmp -s "$tmp/opened" "$tmp/original" || fail "$host: open gave other content"
  scan=$("$host" scan "$folder") || fail "$host: scan"
  grep -qx "$want container $folder/doc" <<< "$scan" || fail "$host: scan printed: $scan"
  grep -q " plain $folder/sub/note\$" <<< "$scan" || fail "$host: scan missed the plain file"
  grep -qx "2 files" <<< "$scan" || fail "$host: scan count: $scan"
  "$host" unwrap "$folder/doc" || fail "$host: unwrap"
  cmp -s "$folder/doc" "$tmp/original" || fail "$host: unwrap gave other content"
  err=$("$host" unwrap "$folder/doc" 2>&1) && fail "$host: unwrap of a plain file succeeded"
  grep -q "not a container (-2)" <<< "$err" || fail "$host: words: $err"
done
echo "companion install test passed: $version"
