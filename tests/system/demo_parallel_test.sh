#!/usr/bin/env bash
# Two runs of scripts/demo at once in one clone and one build tree: while a build holds the
# tree's build lock both wait for it (and say so); then neither builds or relinks anything, both
# run side by side (naming services, tgtd, shared memory and semaphores of their own) and both
# succeed; nothing of either run is left.
#   demo_parallel_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
export TLX_BUILD_DIR=$build TLX_NO_SETUP=1 TMPDIR=${TMPDIR:-/tmp} TLX_DEMO_FILES=1,3,0,2
work=$(mktemp -d "$TMPDIR/demo-parallel.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# shellcheck source=demo_checks.sh
. "$(dirname "$0")/demo_checks.sh"
binaries=("$build/server/rm/tlx-rm" "$build/agent/bea/tlx-bea" "$build/peers/job/tlx-peer-job")
before=$(stat -c '%n %Y' "${binaries[@]}")

# A build in progress: this test holds the lock until both runs wait for it.
exec 9>"$build/.demo-build.lock"
flock 9
"$src/scripts/demo" >"$work/a.log" 2>&1 &
a=$!
"$src/scripts/demo" >"$work/b.log" 2>&1 &
b=$!
for ((i = 0; i < 6000; i++)); do
  grep -qa '^demo: waiting for another run' "$work/a.log" && grep -qa '^demo: waiting for another run' "$work/b.log" && break
  alive "$a" && alive "$b" || break
  sleep 0.1
done
grep -qa '^demo: waiting for another run' "$work/a.log" || fail "run a did not wait for the build lock"
grep -qa '^demo: waiting for another run' "$work/b.log" || fail "run b did not wait for the build lock"
flock -u 9
exec 9>&-

ra=0
wait "$a" || ra=$?
rb=0
wait "$b" || rb=$?
for r in a b; do
  log="$work/$r.log"
  st=$ra
  [ "$r" = b ] && st=$rb
  echo "run $r: exit status $st"
  if [ "$st" -ne 0 ] || ! grep -qa '^demo succeeded' "$log"; then
    fail "run $r did not succeed"
    cat "$log"
  fi
  grep -qa 'is up to date$' "$log" || fail "run $r built something"
  demo_left_nothing "run $r" "$log"
  grep -qa '^equal:  all files equal to their originals' "$log" || fail "run $r: not every file equal"
done
after=$(stat -c '%n %Y' "${binaries[@]}")
[ "$before" = "$after" ] || fail "binaries relinked: $before / $after"
[ "$failures" -eq 0 ] && echo "both runs succeeded side by side; nothing built, nothing left"
exit $((failures > 0))
