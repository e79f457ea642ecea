#!/bin/bash
# Stand-in for the SSH client in tests. Records its arguments (NUL-separated)
# in $FAKE_VSH_DIR/args.N for call N, then plays the reply scripted for that
# call: script.N (or script), sourced as shell; else the pieces out.N.K (or
# out.K), K = 1, 2, ..., printed in order with out.N.delay (or out.delay) seconds
# between them.
dir=${FAKE_VSH_DIR:?FAKE_VSH_DIR is not set}
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
printf '%s\0' "$@" > "$dir/args.$n"
if [ -f "$dir/script.$n" ]; then . "$dir/script.$n"; exit $?; fi
if [ -f "$dir/script" ]; then . "$dir/script"; exit $?; fi
prefix="$dir/out.$n"
[ -f "$prefix.1" ] || prefix="$dir/out"
delay=$(cat "$prefix.delay" 2>/dev/null || echo 0)
k=1
while [ -f "$prefix.$k" ]; do
  [ "$k" -gt 1 ] && [ "$delay" != 0 ] && sleep "$delay"
  cat "$prefix.$k"
  k=$((k + 1))
done
exit 0
