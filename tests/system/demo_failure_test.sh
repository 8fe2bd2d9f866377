#!/usr/bin/env bash
# scripts/demo on wrong input, on tapes too small for its files and on a disk buffer too small:
# wrong arguments and settings end with exit status 10 and the reason, before anything is
# started; a run whose tapes run out says so while the job waits and ends with one line naming
# the step, the reason ("no usable tape left in pool ...") and where the logs are, which it keeps;
# a job killed by a signal is named so; a disk buffer without room for the files is refused with
# the figures before a file is written.
#   demo_failure_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=demo_checks.sh
. "$(dirname "$0")/demo_checks.sh"
demo_setup demo-failure "$1"

mkfifo "$work/fifo"
# NAME|SETTING|ARGUMENT|what the reason says
while IFS='|' read -r name setting arg says; do
  out=$(env ${setting:+"$setting"} "$src/scripts/demo" ${arg:+"$arg"} 2>&1)
  rc=$?
  echo "$name: exit status $rc: $(tail -1 <<<"$out")"
  [ "$rc" -eq 10 ] || fail "$name: exit status $rc, not 10"
  grep -qF -- "$says" <<<"$out" || fail "$name: the reason does not say '$says': $out"
  grep -q '^naming service on' <<<"$out" && fail "$name: something was started"
done <<EOF2
sizes not numbers|TLX_DEMO_FILES=abc||TLX_DEMO_FILES=abc is not a list of sizes
a size list ending in a comma|TLX_DEMO_FILES=1,2,||is not a list of sizes
tape size out of range|TLX_DEMO_TAPE_MB=2||TLX_DEMO_TAPE_MB=2 is not a whole number from 8
grant time-out not a number|TLX_DEMO_GRANT_TIMEOUT=-5||TLX_DEMO_GRANT_TIMEOUT=-5 is not a whole number
wait lines not a number|TLX_DEMO_NOTE_EVERY=1e3||TLX_DEMO_NOTE_EVERY=1e3 is not a whole number
shared-memory setting|TLX_SHMEM_RECALL=maybe||TLX_SHMEM_RECALL=maybe is neither yes nor no
unknown option||--fast|unknown option --fast
missing file||$work/none|no such file or directory
a FIFO given||$work/fifo|not a regular file or directory
an empty directory||$work|no regular file to migrate
a comma in TMPDIR|TMPDIR=$work/a,b||holds a comma or a blank
TLX_BUILD_DIR naming a file|TLX_BUILD_DIR=$work/fifo||is not a directory
EOF2
# Not root: refused before anything is started.
if command -v setpriv >/dev/null; then
  out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$src/scripts/demo" 2>&1)
  rc=$?
  echo "not root: exit status $rc: $(tail -1 <<<"$out")"
  [ "$rc" -eq 10 ] && grep -q 'runs as root only' <<<"$out" || fail "not root: exit status $rc: $out"
fi
# The job stand-in itself on wrong arguments.
for args in "--files x" "--block 1" "--timeout" "--bogus 1"; do
  # shellcheck disable=SC2086
  out=$("$build/peers/job/tlx-peer-job" $args 2>&1)
  rc=$?
  [ "$rc" -eq 10 ] && grep -q '^tlx-peer-job: ' <<<"$out" || fail "tlx-peer-job $args: exit status $rc: $out"
done

# Four tapes of 8 MB for a file of 64 MiB: the tapes run out during the migration.
log="$work/tapes.log"
TLX_DEMO_FILES=64 TLX_DEMO_TAPE_MB=8 TLX_DEMO_GRANT_TIMEOUT=20 TLX_DEMO_NOTE_EVERY=5 \
  "$src/scripts/demo" >"$log" 2>&1
rc=$?
last=$(grep -a '^demo FAILED' "$log" | tail -1)
echo "tapes too small: exit status $rc: $last"
[ "$rc" -eq 1 ] || fail "tapes too small: exit status $rc, not 1"
grep -qa 'waiting for the queue (.*no usable tape left in pool demo-data' "$log" \
  || fail "tapes too small: no wait line with the pool's state"
grep -qa '^demo FAILED while running the job: .*no usable tape left in pool demo-data.*; logs in ' <<<"$last" \
  || fail "tapes too small: the last line does not give the step, the reason and the logs"
root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
[ -s "$root/tlx-rm.out" ] && [ -s "$root/tlx-peer-job.err" ] || fail "tapes too small: logs not kept in $root"
[ -n "$root" ] && rm -rf -- "$root"
demo_left_nothing "tapes too small" "$log"
# start_migrating LOG [ARG...]: a demo (of two files, or of the ARGs) into LOG in the background
# (pid), once it migrates.
start_migrating() {
  local out=$1
  shift
  if [ $# -eq 0 ]; then
    TLX_DEMO_FILES=64,64 "$src/scripts/demo" >"$out" 2>&1 &
  else
    "$src/scripts/demo" "$@" >"$out" 2>&1 &
  fi
  pid=$!
  for ((i = 0; i < 6000; i++)); do
    grep -qa '^job 7001: migrating to' "$out" && break
    alive "$pid" || break
    sleep 0.1
  done
}
# The job killed (SIGKILL) in the middle of the migration: the demo names it, keeps the logs and
# ends what the job had started.
log="$work/killed.log"
: >"$log"
start_migrating "$log"
root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
job=""
for e in $(grep -lzxF -- "TLX_DEMO_RUN=$root" /proc/[0-9]*/environ 2>/dev/null); do
  p=${e#/proc/}
  p=${p%/environ}
  [ "$(readlink "/proc/$p/exe")" = "$build/peers/job/tlx-peer-job" ] && job=$p
done
if [ -n "$job" ]; then
  kill -KILL "$job"
  rc=0
  wait "$pid" || rc=$?
  last=$(grep -a '^demo FAILED' "$log" | tail -1)
  echo "job killed: exit status $rc: $last"
  [ "$rc" -eq 1 ] || fail "job killed: exit status $rc, not 1"
  grep -qa '^demo FAILED while running the job: the job was ended by signal 9; logs in ' <<<"$last" \
    || fail "job killed: the last line does not name the signal and the logs"
  [ -s "$root/tlx-peer-job.out" ] || fail "job killed: logs not kept in $root"
  [ -n "$root" ] && rm -rf -- "$root"
  demo_left_nothing "job killed" "$log"
else
  fail "job killed: no job process of $root found"
  wait "$pid"
fi

# A disk buffer too small for the files: refused before anything is written, with both figures.
small="$work/small"
mkdir -p "$small"
if mount -t tmpfs -o size=64m tmpfs "$small" 2>/dev/null; then
  log="$work/space.log"
  TMPDIR=$small TLX_DEMO_FILES=100 "$src/scripts/demo" >"$log" 2>&1
  rc=$?
  last=$(grep -a '^demo FAILED' "$log" | tail -1)
  echo "disk buffer too small: exit status $rc: $last"
  [ "$rc" -eq 1 ] || fail "disk buffer too small: exit status $rc, not 1"
  grep -qa "disk buffer's file system (.*) has .* MiB free; the run needs .* MiB" <<<"$last" \
    || fail "disk buffer too small: the last line does not give the figures"
  grep -qa '^file 1/1' "$log" && fail "disk buffer too small: a file was written"
  root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
  [ -n "$root" ] && rm -rf -- "$root"
  demo_left_nothing "disk buffer too small" "$log"
  umount "$small"
fi
# Room for the files but not for the tape images beside them on the same file system: refused
# with the tapes counted, before a file is written.
if mount -t tmpfs -o size=200m tmpfs "$small" 2>/dev/null; then
  log="$work/tapespace.log"
  TMPDIR=$small TLX_DEMO_FILES=40 "$src/scripts/demo" >"$log" 2>&1
  rc=$?
  last=$(grep -a '^demo FAILED' "$log" | tail -1)
  echo "no room for the tapes: exit status $rc: $last"
  [ "$rc" -eq 1 ] || fail "no room for the tapes: exit status $rc, not 1"
  grep -qa "MiB for the tape images in " <<<"$last" || fail "no room for the tapes: the tapes are not counted"
  root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
  [ -n "$root" ] && rm -rf -- "$root"
  demo_left_nothing "no room for the tapes" "$log"
  umount "$small"
else
  echo "disk buffer too small: not run (no tmpfs can be mounted here)"
fi
# A given file changed after it was archived: the recall names the changed original.
orig="$work/changing"
head -c $((32 << 20)) /dev/urandom >"$orig"
log="$work/changed.log"
: >"$log"
start_migrating "$log" -- "$orig"
echo "changed" >>"$orig"
rc=0
wait "$pid" || rc=$?
last=$(grep -a '^demo FAILED' "$log" | tail -1)
echo "original changed: exit status $rc: $last"
[ "$rc" -eq 1 ] || fail "original changed: exit status $rc, not 1"
grep -qa 'DIFFERS from the original, which changed after it was archived' "$log" \
  || fail "original changed: the recall line does not say the original changed"
grep -qa '1 originals changed after they were archived' <<<"$last" \
  || fail "original changed: the last line does not name the cause"
root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
[ -n "$root" ] && rm -rf -- "$root"
demo_left_nothing "original changed" "$log"

# A run killed with SIGKILL leaves its daemons, tgtd and its root; --clean removes them by the
# run's mark and leaves a live run alone.
log="$work/sigkill.log"
: >"$log"
start_migrating "$log"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
[ -n "$root" ] && [ -d "$root" ] || fail "killed run: no root left to clean"
[ -n "$(grep -lzxF -- "TLX_DEMO_RUN=$root" /proc/[0-9]*/environ 2>/dev/null)" ] \
  || fail "killed run: no process left to clean"
out=$("$src/scripts/demo" --clean 2>&1)
rc=$?
echo "--clean: exit status $rc: $(tail -1 <<<"$out")"
[ "$rc" -eq 0 ] || fail "--clean: exit status $rc"
grep -qF "removed the remains of a killed run in $root" <<<"$out" || fail "--clean: $root not named: $out"
demo_left_nothing "killed run after --clean" "$log"
[ "$failures" -eq 0 ] && echo "wrong input refused, the tapes' end and the disk buffer's room named"
exit $((failures > 0))
