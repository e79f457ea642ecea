#!/bin/sh
# The C examples against the shared library, as a C host uses it: identify
# a document, wrap it, read its tag back, identify the container.
set -eu
qvr=$1
identify=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export QVR_HEADER_KEY=0123456789abcdef
head -c 10000 /dev/urandom > "$dir/doc"
size_byte=$(printf '%02x' $(( $(wc -c < "$dir/doc") % 256 )))
want="F0$(md5sum < "$dir/doc" | cut -c1-32)$size_byte"

got=$("$qvr" identify "$dir/doc")
[ "$got" = "$want" ] || { echo "plain identifier $got, want $want"; exit 1; }
[ "$("$qvr" writetag "$dir/doc" CODE-7)" = wrapped ] || { echo "wrap failed"; exit 1; }
cmp -s "$dir/doc" /dev/null && { echo "document empty after wrap"; exit 1; }
"$qvr" readtag "$dir/doc" > "$dir/tag"
grep -qx "filecode  CODE-7" "$dir/tag" || { cat "$dir/tag"; exit 1; }
grep -qx "filesize  10000" "$dir/tag" || { cat "$dir/tag"; exit 1; }
grep -qx "ident     $want" "$dir/tag" || { cat "$dir/tag"; exit 1; }
[ "$("$qvr" identify "$dir/doc")" = "$want" ] || { echo "container identifier differs"; exit 1; }
[ "$("$identify" "$dir/doc")" = "$want  $dir/doc" ] || { echo "identify example differs"; exit 1; }
[ "$("$qvr" writetag "$dir/doc")" = re-keyed ] || { echo "re-key failed"; exit 1; }
# Without the header key the container cannot be read: code -20, exit 1.
if QVR_HEADER_KEY='' "$qvr" readtag "$dir/doc" 2> "$dir/err"; then
  echo "readtag without a key succeeded"; exit 1
fi
grep -q -- "-20" "$dir/err" || { cat "$dir/err"; exit 1; }
echo "C example round trip passed"
