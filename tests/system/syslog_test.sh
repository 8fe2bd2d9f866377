#!/usr/bin/env bash
# A failed start is said in the system log too: tlx-rm and tlx-bea started against a naming
# service that does not answer, in a mount namespace whose /dev holds a listener on /dev/log
# (syslog's socket); each daemon's line names it and the cause.
#   syslog_test.sh BUILD_DIR
# Exit 0 when both lines arrive, 77 when a private /dev cannot be made here, 1 otherwise.
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tlx-syslog.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/var/opt/tlx/log" "$work/root/var/opt/tlx/diskbuf" "$work/root/var/opt/tlx/cfg/system"
printf 'file_type = 4\nfile_version = 1\nfile_date = 2026-01-01 00:00:00\nfile_user = t\n' \
  >"$work/root/var/opt/tlx/cfg/system/latest"
cat >"$work/inner.sh" <<'INNER'
set -u
work=$1 build=$2
mount -t tmpfs tmpfs /dev || exit 77
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/random c 1 8 &&
  mknod -m 666 /dev/urandom c 1 9 || exit 77
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
open(sys.argv[1] + "/listening", "w").close()
s.settimeout(60)
with open(sys.argv[1] + "/syslog", "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
' "$work" &
listener=$!
for _ in $(seq 1 100); do [ -e "$work/listening" ] && break; sleep 0.1; done
export TLX_ROOT="$work/root" TLX_NAMING=corbaloc:iiop:127.0.0.1:1/NameService TLX_ORB_ENDPOINT=giop:tcp:127.0.0.1:
"$build/server/rm/tlx-rm" --no-daemon >"$work/rm.out" 2>&1
echo "tlx-rm: status $?"
"$build/agent/bea/tlx-bea" 1 --no-daemon >"$work/bea.out" 2>&1
echo "tlx-bea: status $?"
for _ in $(seq 1 100); do [ "$(grep -c 'did not start' "$work/syslog" 2>/dev/null)" -ge 2 ] && break; sleep 0.1; done
kill "$listener"
INNER
unshare -m --propagation private bash "$work/inner.sh" "$work" "$build"
rc=$?
[ "$rc" -eq 77 ] && { echo "syslog SKIPPED: no private /dev here" >&2; exit 77; }
failed=0
for d in tlx-rm tlx-bea; do
  line=$(grep -a "$d\[[0-9]*\]: did not start: " "$work/syslog" 2>/dev/null | head -1)
  echo "$d: ${line:-nothing in the system log}"
  grep -q 'No naming service reachable' <<<"$line" || { echo "syslog FAILED: $d said no cause in the system log" >&2; failed=1; }
done
exit $failed
