#!/usr/bin/env bash
# scripts/demo on a directory tree, interrupted at three moments it prints (SIGINT to its process
# group as Ctrl-C sends it at start-up, SIGTERM to its pid in the middle of the migration, SIGINT
# to the group in the shared-memory recall, SIGHUP to the group in the migration): it exits
# 130 / 143 / 129, says so in one line and leaves no process of the run,
# no data directory, no shared memory or semaphore of the run and no tgtd control socket or lock.
#   demo_interrupt_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=demo_checks.sh
. "$(dirname "$0")/demo_checks.sh"
demo_setup demo-interrupt "$1"
# Job control: the demo runs in a process group of its own with SIGINT at its default, as a
# command started from a terminal does.
set -m

# The tree: sub-directories, names with spaces, a quote, UTF-8, a leading dash and a newline,
# an empty and a 1-byte file, a symbolic link, a FIFO and an empty directory (skipped), 48 MiB in
# the middle.
tree="$work/tree"
mkdir -p "$tree/sub dir/deeper" "$tree/-dash" "$tree/empty-dir"
printf 'x' >"$tree/one byte"
: >"$tree/sub dir/empty"
head -c 300000 /dev/urandom >"$tree/sub dir/deeper/it's ünïcödé"
head -c 1000 /dev/urandom >"$tree/-dash/-lead"
head -c 2000 /dev/urandom >"$tree/new
line"
head -c $((48 << 20)) /dev/urandom >"$tree/sub dir/big"
ln -s "one byte" "$tree/link"
mkfifo "$tree/fifo"

# case NAME SIGNAL TARGET(group|pid) PATTERN STATUS
check_case() {
  local name=$1 sig=$2 target=$3 pattern=$4 want=$5
  local log="$work/$name.log" i rc
  : >"$log"
  "$src/scripts/demo" -- "$tree" >"$log" 2>&1 &
  local pid=$!
  # Generous: a loaded machine starts daemons slowly.
  for ((i = 0; i < 6000; i++)); do
    grep -qa -- "$pattern" "$log" && break
    alive "$pid" || break
    sleep 0.1
  done
  if ! grep -qa -- "$pattern" "$log"; then
    fail "$name: the demo never printed '$pattern'"
    kill -KILL -- -"$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    cat "$log"
    return
  fi
  if [ "$target" = group ]; then kill -s "$sig" -- -"$pid"; else kill -s "$sig" "$pid"; fi
  rc=0
  wait "$pid" || rc=$?
  echo "$name: SIG$sig at '$pattern', exit status $rc"
  [ "$rc" -eq "$want" ] || { fail "$name: exit status $rc, not $want"; cat "$log"; }
  grep -qa "interrupted by SIG$sig" "$log" || fail "$name: no line about the interrupt"
  demo_left_nothing "$name" "$log"
}

check_case startup INT group '^--- starting tlx-rm' 130
check_case migration TERM pid '^job 7001: migrating to' 143
check_case shm-recall INT group '^--- recall of .* files to the shared memory' 130
# The terminal gone: SIGHUP to the group in the middle of the migration (the job ends by it too).
check_case hangup HUP group '^job 7001: migrating to' 129

# The demo's skipped entries were named with their reason.
grep -qa '^demo: skipped tree/link: symbolic link' "$work/startup.log" || fail "the symbolic link was not named as skipped"
grep -qa '^demo: skipped tree/fifo: FIFO' "$work/startup.log" || fail "the FIFO was not named as skipped"
grep -qa '^demo: skipped tree/empty-dir: empty directory' "$work/startup.log" || fail "the empty directory was not named as skipped"
grep -qa '^demo: 6 files, ' "$work/startup.log" || fail "not the 6 regular files of the tree"
[ "$failures" -eq 0 ] && echo "all four interrupts left nothing behind"
exit $((failures > 0))
