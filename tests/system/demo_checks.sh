# Shared by the demo tests (sourced): their set-up, failures counted in `failures`, and the check
# that a run of scripts/demo left nothing behind.
failures=0
# demo_setup PREFIX BUILD_DIR: `build`, `src`, the settings of every run (this build tree, no
# scripts/setup, TMPDIR) and `work`, a directory of the test removed at its end.
demo_setup() {
  build=$(cd "$2" && pwd)
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  export TLX_BUILD_DIR=$build TLX_NO_SETUP=1 TMPDIR=${TMPDIR:-/tmp}
  work=$(mktemp -d "$TMPDIR/$1.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A process that runs (not a zombie waiting for its parent's wait).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# demo_left_nothing NAME LOG: the run whose output is LOG left no data directory, no process
# (TLX_DEMO_RUN in its environment), no /dev/shm name of its root and no tgtd control socket.
demo_left_nothing() {
  local name=$1 log=$2 root ctl pattern f left
  root=$(sed -n 's/^naming service on .*, data under //p' "$log" | head -1)
  [ -n "$root" ] || { fail "$name: no data directory printed"; return; }
  [ ! -e "$root" ] || fail "$name: $root left behind"
  left=$(grep -lzxF -- "TLX_DEMO_RUN=$root" /proc/[0-9]*/environ 2>/dev/null || true)
  [ -z "$left" ] || fail "$name: processes left: $left"
  while IFS= read -r pattern; do
    # shellcheck disable=SC2086
    for f in /dev/shm/$pattern; do [ ! -e "$f" ] || fail "$name: $f left"; done
  done < <(TLX_ROOT="$root" "$build/peers/job/tlx-peer-job" --ipc-names)
  ctl=$(sed -n 's/^tgtd on .* (control port \([0-9]*\)).*/\1/p' "$log" | head -1)
  if [ -n "$ctl" ]; then
    for f in "/var/run/tgtd/socket.$ctl" "/var/run/tgtd/socket.$ctl.lock"; do
      [ ! -e "$f" ] || fail "$name: $f left"
    done
  fi
}
