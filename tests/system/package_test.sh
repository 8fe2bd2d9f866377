#!/bin/bash
# The package as an operator installs it: `cmake --install` into a scratch root (DESTDIR) puts the
# three daemons, tlx-admin, the systemd units, the logrotate rules, the man pages and the log
# directory in place; the installed tlx-rm starts as a daemon from there (its command returns
# once the start-up ended), the installed tlx-admin finds it healthy and stops it. With
# "deb" as second argument, the Debian package (cpack) holds the same files.
# Usage: package_test.sh BUILD_DIR [deb]
set -u
build=$(cd "$1" && pwd)
mode=${2:-install}
work=$(mktemp -d "${TMPDIR:-/tmp}/tlx-package.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

files=(opt/tlx/bin/tlx-rm opt/tlx/bin/tlx-bea opt/tlx/bin/tlx-vuveded opt/tlx/bin/tlx-admin
  lib/systemd/system/tlx-rm.service lib/systemd/system/tlx-vuveded@.service etc/logrotate.d/tlx
  usr/share/man/man1/tlx-admin.1 usr/share/man/man8/tlx-rm.8 usr/share/man/man8/tlx-bea.8
  usr/share/man/man8/tlx-vuveded.8)

if [ "$mode" = deb ]; then
  (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.out" 2>&1) ||
    { cat "$work/cpack.out" >&2; fail "cpack did not build the package"; exit 1; }
  deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || { fail "no .deb in $work/pkg"; exit 1; }
  dpkg-deb --contents "$deb" >"$work/contents"
  for f in "${files[@]}" var/opt/tlx/log/; do
    grep -q " \./$f\$" "$work/contents" || fail "the package lacks /$f"
  done
  dpkg-deb --field "$deb" Package Depends | tee "$work/fields"
  grep -q '^Package: tlx-media' "$work/fields" || fail "the package is not named tlx-media"
  grep -q 'libomniorb4' "$work/fields" || fail "the package does not depend on omniORB"
  [ $failed -eq 0 ] && echo "package ok: $(basename "$deb")"
  exit $failed
fi

root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /opt/tlx --component tlx >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; fail "cmake --install failed"; exit 1; }
for f in "${files[@]}"; do
  [ -f "$root/$f" ] || fail "not installed: /$f"
done
for d in var/opt/tlx/log var/opt/tlx/diskbuf var/opt/tlx/cfg/system; do [ -d "$root/$d" ] || fail "no directory /$d"; done
for f in opt/tlx/bin/tlx-rm opt/tlx/bin/tlx-admin; do
  [ -x "$root/$f" ] || fail "not executable: /$f"
done
# The units start what the package installed.
grep -q '^ExecStart=/opt/tlx/bin/tlx-rm --no-daemon$' "$root/lib/systemd/system/tlx-rm.service" ||
  fail "tlx-rm.service does not start /opt/tlx/bin/tlx-rm"
grep -q '^ExecStop=/opt/tlx/bin/tlx-admin stop' "$root/lib/systemd/system/tlx-rm.service" ||
  fail "tlx-rm.service does not stop with tlx-admin"
grep -q '^ExecStart=/opt/tlx/bin/tlx-vuveded %i' "$root/lib/systemd/system/tlx-vuveded@.service" ||
  fail "tlx-vuveded@.service does not start /opt/tlx/bin/tlx-vuveded"
grep -q '/var/opt/tlx/log/tlx_events.log' "$root/etc/logrotate.d/tlx" || fail "no rotation of the event log"
grep -q '/var/opt/tlx/log/\*.err' "$root/etc/logrotate.d/tlx" || fail "no rotation of the error files"
[ $failed -eq 0 ] || exit 1

# A fresh installation: the naming service, the system configuration and a management-daemon
# stand-in of the build tree; tlx-rm and tlx-admin from the installed files.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
naming="corbaloc:iiop:127.0.0.1:$port/NameService"
export TLX_ROOT="$root" TLX_NAMING="$naming" ORBInitRef="NameService=$naming" \
  TLX_ORB_ENDPOINT="giop:tcp:127.0.0.1:" TLX_HOSTNAME=pkghost
mkdir -p "$work/names"
omniNames -start "$port" -logdir "$work/names" -ignoreport -ORBendPoint "giop:tcp:127.0.0.1:$port" \
  >"$work/names/out.log" 2>&1 &
pids+=($!)
for i in $(seq 1 300); do nameclt list >/dev/null 2>&1 && break; sleep 0.2; done
cat >"$root/var/opt/tlx/cfg/system/latest" <<CFG
file_type = 4
file_version = 1
file_date = $(date -u '+%Y-%m-%d %H:%M:%S')
file_user = tlx-package-test
CFG
"$build/tests/system/tlx-rm-client" mif >"$work/mif.out" 2>&1 &
pids+=($!)
for i in $(seq 1 300); do nameclt resolve TLX/mgr/pkghost/mif >/dev/null 2>&1 && break; sleep 0.2; done

"$root/opt/tlx/bin/tlx-rm" >"$work/rm.out" 2>&1
status=$?
[ $status -eq 0 ] || { cat "$work/rm.out" >&2; fail "the installed tlx-rm did not start (status $status)"; exit 1; }
"$root/opt/tlx/bin/tlx-admin" health || fail "the installed tlx-admin does not find tlx-rm healthy"
"$root/opt/tlx/bin/tlx-admin" status | head -3
"$root/opt/tlx/bin/tlx-admin" stop || fail "tlx-admin stop failed"
"$root/opt/tlx/bin/tlx-admin" health >/dev/null 2>&1
[ $? -eq 5 ] || fail "after stop, health does not say that tlx-rm does not answer"
[ -s "$root/var/opt/tlx/rmdb/tlx-rm.db" ] || fail "no catalogue below the scratch root"
[ $failed -eq 0 ] && echo "installed into $root and started tlx-rm from there"
exit $failed
