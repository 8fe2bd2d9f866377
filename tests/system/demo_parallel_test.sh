#!/usr/bin/env bash
# Two runs of scripts/demo at once in one clone and one build tree: while a build holds the
# tree's build lock both wait for it (and say so); then neither builds or relinks anything, both
# run side by side (naming services, tgtd, shared memory and semaphores of their own) and both
# succeed, the second logging no error; nothing of either run is left.
#   demo_parallel_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=demo_checks.sh
. "$(dirname "$0")/demo_checks.sh"
demo_setup demo-parallel "$1"
export TLX_DEMO_FILES=1,3,0,2
# Run a archives a directory tree (names with a space, a quote, a newline, UTF-8, a leading
# dash; an empty file; a symbolic link, skipped), run b the generated files.
mkdir -p "$work/-tree/sub dir/deeper"
printf 'x' >"$work/-tree/one byte"
: >"$work/-tree/sub dir/empty"
head -c 300000 /dev/urandom >"$work/-tree/sub dir/deeper/it's ünïcödé"
head -c 70000 /dev/urandom >"$work/-tree/-lead
line"
ln -s "one byte" "$work/-tree/link"
binaries=("$build/server/rm/tlx-rm" "$build/agent/bea/tlx-bea" "$build/peers/job/tlx-peer-job")
before=$(stat -c '%n %Y' "${binaries[@]}")

# A build in progress: this test holds the lock until both runs wait for it.
exec 9>"$build/.demo-build.lock"
flock 9
: >"$work/a.log"
: >"$work/b.log"
"$src/scripts/demo" -- "$work/-tree" >"$work/a.log" 2>&1 &
a=$!
"$src/scripts/demo" --keep >"$work/b.log" 2>&1 &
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
  if [ "$r" = b ]; then
    # A good run logs no error: no ERROR line in the daemons' error logs, no warning event of a
    # library the resource manager does not know.
    root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
    errors=$(grep -s -h 'ERROR' "$root"/var/opt/tlx/log/*.err "$root"/tlx-rm.out | head -5)
    [ -z "$errors" ] || fail "run b logged errors: $errors"
    grep -q 'Did not found library' "$root/var/opt/tlx/log/tlx_events.log" && fail "run b: library warnings in the events"
    grep -q 'Media inventory finished' "$root/var/opt/tlx/log/tlx_events.log" || fail "run b: no events kept"
    [ -n "$root" ] && rm -rf -- "$root"
  fi
  demo_left_nothing "run $r" "$log"
  grep -qa '^equal:  all files equal to their originals' "$log" || fail "run $r: not every file equal"
done
for name in '-tree/-lead\nline' '-tree/one byte' '-tree/sub dir/empty' "-tree/sub dir/deeper/it's ünïcödé"; do
  grep -qaF "($name), " "$work/a.log" || fail "run a: no recall line of $name"
done
grep -qa '^demo: skipped -tree/link: symbolic link' "$work/a.log" || fail "run a: the link not named as skipped"
grep -qa '^demo succeeded: every regular file .* 1 entries skipped' "$work/a.log" || fail "run a: the skipped entry not in the summary"
after=$(stat -c '%n %Y' "${binaries[@]}")
[ "$before" = "$after" ] || fail "binaries relinked: $before / $after"
[ "$failures" -eq 0 ] && echo "both runs succeeded side by side; nothing built, nothing left"
exit $((failures > 0))
