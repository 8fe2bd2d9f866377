#!/usr/bin/env bash
# The firewall recipe of docs/operating.md, as written there, on a fresh host: three network
# namespaces, the master host 10.20.0.11 (naming service on 2809, tlx-rm on rm_port 31000, a
# listener in the agents' range), a product host 10.20.0.12 and a third host 10.20.0.99. With the
# recipe applied on the master host (no table there before), the product host reaches every one
# of those ports and the naming service answers it; the third host reaches none.
#   firewall_test.sh BUILD_DIR
# Exit 0 when that holds, 77 when namespaces or nft are not available here, 1 otherwise.
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
id=$$
m="tlxfm$id" p="tlxfp$id" x="tlxfx$id"
maddr=10.20.0.11 paddr=10.20.0.12 xaddr=10.20.0.99
work=$(mktemp -d "${TMPDIR:-/tmp}/tlx-firewall.XXXXXX")
pids=()
failed=0
fail() { echo "firewall FAILED: $*" >&2; failed=1; }
cleanup() {
  for q in "${pids[@]}"; do kill "$q" 2>/dev/null; done
  for q in "${pids[@]}"; do wait "$q" 2>/dev/null; done
  for ns in "$m" "$p" "$x"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
command -v nft >/dev/null || { echo "firewall SKIPPED: no nft (scripts/setup installs nftables)" >&2; exit 77; }
ip netns add "$m" 2>"$work/netns.err" || { echo "firewall SKIPPED: $(cat "$work/netns.err")" >&2; exit 77; }
ip netns add "$p" && ip netns add "$x" || { fail "cannot add the namespaces"; exit 1; }
# A point-to-point link from the master host to each other host.
link() {
  local ns=$1 addr=$2 a="tfm$3$id" b="tf$3m$id"
  ip link add "$a" type veth peer name "$b" &&
    ip link set "$a" netns "$m" && ip link set "$b" netns "$ns" &&
    ip -n "$m" addr add "$maddr/32" dev "$a" && ip -n "$m" link set "$a" up &&
    ip -n "$m" route add "$addr/32" dev "$a" &&
    ip -n "$ns" addr add "$addr/32" dev "$b" && ip -n "$ns" link set "$b" up &&
    ip -n "$ns" route add "$maddr/32" dev "$b" && ip -n "$ns" link set lo up
}
link "$p" "$paddr" p && link "$x" "$xaddr" x && ip -n "$m" link set lo up || { fail "cannot link the hosts"; exit 1; }
[ -z "$(ip netns exec "$m" nft list tables)" ] || { fail "the master host is not fresh"; exit 1; }

# The recipe, taken from the guide as an operator copies it.
sed -n "/^    nft -f - <<'NFT'\$/,/^    NFT\$/p" "$src/docs/operating.md" | sed '1d;$d;s/^    //' >"$work/recipe.nft"
grep -q 'table inet tlx' "$work/recipe.nft" || { fail "no recipe in docs/operating.md"; exit 1; }
ip netns exec "$m" nft -f "$work/recipe.nft" 2>"$work/nft.err" || { fail "the recipe fails on a fresh host: $(cat "$work/nft.err")"; exit 1; }

# The master host's brokers: the naming service, tlx-rm on its rm_port, and a listener standing
# for an agent in the range.
root="$work/root"
mkdir -p "$root/etc/opt/tlx" "$root/var/opt/tlx/log" "$root/var/opt/tlx/diskbuf" "$root/var/opt/tlx/cfg/system" "$work/names"
printf 'endpoint = giop:tcp:%s:\nrm_port = 31000\n' "$maddr" >"$root/etc/opt/tlx/services.cfg"
printf 'file_type = 4\nfile_version = 1\nfile_date = 2026-01-01 00:00:00\nfile_user = t\n' \
  >"$root/var/opt/tlx/cfg/system/latest"
naming="corbaloc:iiop:$maddr:2809/NameService"
ip netns exec "$m" omniNames -start 2809 -always -datadir "$work/names" \
  -ORBendPoint "giop:tcp:$maddr:2809" >"$work/names.out" 2>&1 &
pids+=($!)
ip netns exec "$m" env -u TLX_ORB_ENDPOINT TLX_ROOT="$root" TLX_NAMING="$naming" TLX_RESOLVE_WAIT=600 \
  "$build/server/rm/tlx-rm" --no-daemon >"$work/rm.out" 2>&1 &
pids+=($!)
ip netns exec "$m" python3 -c "
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('$maddr', 31015)); s.listen(8)
while True: s.accept()[0].close()" 2>"$work/listener.err" &
pids+=($!)
for port in 2809 31000 31015; do
  for _ in $(seq 1 300); do
    ip netns exec "$m" ss -ltnH "sport = :$port" | grep -q . && break
    sleep 0.1
  done
  ip netns exec "$m" ss -ltnH "sport = :$port" | grep -q . || fail "nothing listens on $maddr:$port"
done
[ $failed -eq 0 ] || { cat "$work/rm.out" >&2; exit 1; }

reach() { ip netns exec "$1" timeout 3 bash -c "exec 3<>/dev/tcp/$maddr/$2" 2>/dev/null; }
for port in 2809 31000 31015; do
  reach "$p" "$port" || fail "the product host $paddr does not reach $maddr:$port"
  reach "$x" "$port" && fail "the third host $xaddr reaches $maddr:$port"
done
ip netns exec "$p" timeout 20 nameclt -ORBInitRef "NameService=$naming" list >/dev/null 2>&1 ||
  fail "the naming service does not answer the product host"
ip netns exec "$x" timeout 20 nameclt -ORBInitRef "NameService=$naming" -ORBclientConnectTimeOutPeriod 2000 list >/dev/null 2>&1 &&
  fail "the naming service answers the third host"
[ $failed -eq 0 ] && echo "firewall: the recipe works on a fresh host; $paddr reaches 2809, 31000, 31015 of $maddr, $xaddr none"
exit $failed
