#!/usr/bin/env bash
# Callers of the resource manager from another host, without TLS: two network namespaces joined by
# a veth pair.
#   master host (10.233.0.1, "tlxkeys"):  omniNames, the management-daemon stand-in, tlx-rm
#   other host  (10.233.0.2, "tlxother"): tlx-rm-client calls, as an attacker would make them
#   access_hosts.sh MASTER_ROOT WORK
# The other host's key reads and updates are refused (the connection's address counts), the same
# calls from the master host answer; once the master's services.cfg names the other host in
# key_hosts, its key read answers too. A secret call of the master host goes to no peer of the
# other host, also when the peer's reference names the master host's address first and its own
# as an alternate. Programs: TLX_OMNINAMES, TLX_RM, TLX_RM_CLIENT, TLX_TLS_PEER (both ends of a
# plain call that carries a secret).
# Everything it made is removed at the end. Exit 0 when the expectations hold, 77 when
# namespaces cannot be made here, 1 otherwise ("access FAILED: reason" on standard error).
set -uo pipefail
mroot=$1
work=$2
for v in TLX_OMNINAMES TLX_RM TLX_RM_CLIENT TLX_TLS_PEER; do
  [ -n "${!v:-}" ] || { echo "access FAILED: $v is not set" >&2; exit 1; }
done

id=$$
mns="tlxam$id"
ons="tlxao$id"
vm="tam$id"
vo="tao$id"
maddr=10.233.0.1
oaddr=10.233.0.2
mhost=tlxkeys
ohost=tlxother
naming="corbaloc:iiop:$maddr:2809/NameService"
pids=()
failed=""
uuid=00000000-0000-0000-0000-00000000abcd

fail() { [ -n "$failed" ] || failed="$*"; echo "access: $*" >&2; }

start() {
  local ns=$1 host=$2 out=$3
  shift 3
  ip netns exec "$ns" unshare --uts -- sh -c 'hostname "$0" && exec "$@"' "$host" \
    env -u TLX_ORB_ENDPOINT -u TLX_HOSTNAME -u ORBInitRef TLX_NAMING="$naming" \
    TLX_CORBA_CALL_TIMEOUT=30000 TLX_RESOLVE_WAIT=60 "$@" >"$out" 2>&1 &
  last=$!
  pids+=("$last")
}
nameclt_in() { ip netns exec "$mns" nameclt -ORBInitRef "NameService=$naming" "$@"; }
wait_entry() {
  local seconds=$1 pid=$2 entry=$3
  for _ in $(seq 1 $((seconds * 5))); do
    nameclt_in resolve "$entry" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
# One call of tlx-rm-client from a host; its line of outcome.
call_from() {
  local ns=$1 host=$2
  shift 2
  start "$ns" "$host" "$work/call.out" env TLX_ROOT="$work/$host" "$TLX_RM_CLIENT" call "$@"
  wait "$last"
  cat "$work/call.out"
}
expect() {
  local what=$1 got=$2 pattern=$3
  echo "access: $what: $got"
  grep -qE "$pattern" <<<"$got" || fail "$what: $got (expected /$pattern/)"
}

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  for ns in "$mns" "$ons"; do
    if ip netns list | grep -qw "$ns"; then
      local left
      left=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
      if [ -n "$left" ]; then
        fail "processes left in $ns: $left"
        # shellcheck disable=SC2086
        kill -9 $left 2>/dev/null
      fi
      ip netns del "$ns" 2>/dev/null
    fi
  done
  ip netns list | grep -qE "\\b($mns|$ons)\\b" && fail "namespaces left"
  ip link show "$vm" >/dev/null 2>&1 && fail "veth $vm left"
}
finish() {
  cleanup
  if [ -n "$failed" ]; then
    echo "access FAILED: $failed" >&2
    exit 1
  fi
  echo "access: passed; namespaces $mns $ons and veth $vm/$vo removed"
  exit 0
}

if ! ip netns add "$mns" 2>"$work/netns.err"; then
  echo "access SKIPPED: network namespaces cannot be made here: $(cat "$work/netns.err")" >&2
  exit 77
fi
trap 'fail "interrupted"; finish' INT TERM
ip netns add "$ons" || { fail "cannot add $ons"; finish; }
ip link add "$vm" type veth peer name "$vo" || { fail "cannot add the veth pair"; finish; }
ip link set "$vm" netns "$mns" && ip link set "$vo" netns "$ons" || { fail "cannot move the veth ends"; finish; }
ip netns exec "$mns" ip addr add "$maddr/24" dev "$vm" && ip netns exec "$mns" ip link set "$vm" up &&
  ip netns exec "$mns" ip link set lo up &&
  ip netns exec "$ons" ip addr add "$oaddr/24" dev "$vo" && ip netns exec "$ons" ip link set "$vo" up &&
  ip netns exec "$ons" ip link set lo up || { fail "cannot configure the veth pair"; finish; }
mkdir -p "$work/$mhost" "$work/$ohost" "$work/names"

start "$mns" "$mhost" "$work/omniNames.out" "$TLX_OMNINAMES" -start 2809 -always -nohostname \
  -datadir "$work/names" -errlog "$work/names/omniNames.err" -ORBendPoint "giop:tcp:$maddr:2809"
for _ in $(seq 1 150); do nameclt_in list >/dev/null 2>&1 && break; sleep 0.2; done
nameclt_in list >/dev/null 2>&1 || { fail "the naming service does not answer"; finish; }
start "$mns" "$mhost" "$work/mif.out" env TLX_ROOT="$mroot" "$TLX_RM_CLIENT" mif
mif_pid=$last
wait_entry 60 "$mif_pid" "TLX/mgr/$mhost/mif" || { fail "no management-daemon stand-in"; finish; }
start "$mns" "$mhost" "$work/rm.out" env TLX_ROOT="$mroot" "$TLX_RM" --no-daemon
rm_pid=$last
wait_entry 120 "$rm_pid" TLX/rm || { fail "tlx-rm did not register"; finish; }
grep -q "beyond loopback without TLS" "$mroot/var/opt/tlx/log/tlx_events.log" ||
  fail "tlx-rm did not say that it listens beyond loopback without TLS"

refused="exception 22: A caller without TLS that is not on this host or on a host of key_hosts may not call"
for op in ShowPartitionPasswordByUuid UpdatePartitionPasswdByUuid; do
  expect "$op from the other host" "$(call_from "$ons" "$ohost" "$op" "$uuid")" \
    "^$op: $refused $op from giop:tcp:$oaddr:[0-9]+\\.$"
  got=$(call_from "$mns" "$mhost" "$op" "$uuid")
  expect "$op from the master host" "$got" "^$op: "
  grep -q "may not call" <<<"$got" && fail "$op refused on the master host: $got"
done
expect "UpdateCloudProvider from the other host" \
  "$(call_from "$ons" "$ohost" UpdateCloudProvider 1)" "^UpdateCloudProvider: $refused UpdateCloudProvider"
expect "a call without keys from the other host" "$(call_from "$ons" "$ohost" SelectAllMedia)" \
  "^SelectAllMedia: answered$"
grep -q "may not call ShowPartitionPasswordByUuid from giop:tcp:$oaddr:" \
  "$mroot/var/opt/tlx/log/tlx_events.log" || fail "no event of the refused key read"

# The operator names the other host: from the next call on, its key read answers.
echo "key_hosts = 10.233.0.9,$oaddr" >>"$mroot/etc/opt/tlx/services.cfg"
got=$(call_from "$ons" "$ohost" ShowPartitionPasswordByUuid "$uuid")
expect "ShowPartitionPasswordByUuid from a key host" "$got" "^ShowPartitionPasswordByUuid: "
grep -q "may not call" <<<"$got" && fail "a key host refused: $got"

# A peer on the other host whose reference names the master host first (a closed port) and
# itself as the alternate address: the call that carries a secret reaches the peer's connection
# and is not sent; a peer on the master host gets it.
mkdir -p "$work/peer/etc/opt/tlx" "$work/peer/var/opt/tlx/log/debug" "$work/caller/var/opt/tlx/log/debug"
start "$ons" "$ohost" "$work/peer.out" env TLX_ROOT="$work/peer" TLX_ORB_ENDPOINT="giop:tcp:$oaddr:31999" \
  "$TLX_TLS_PEER" serve "$work/peer.ior" -ORBendPointPublish "giop:tcp:$maddr:9,giop:tcp:$oaddr:31999"
peer_pid=$last
for _ in $(seq 1 300); do [ -s "$work/peer.ior" ] && break; kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
[ -s "$work/peer.ior" ] || fail "no peer on the other host: $(cat "$work/peer.out")"
catior "$(cat "$work/peer.ior")" >"$work/peer.catior" 2>&1
grep -q "$maddr 9" "$work/peer.catior" || fail "the peer's reference does not name $maddr first: $(cat "$work/peer.catior")"
start "$mns" "$mhost" "$work/caller.out" env TLX_ROOT="$work/caller" "$TLX_TLS_PEER" call "$work/peer.ior" StartDebug cloud-agent
wait "$last"
expect "a secret to the other host's peer" "$(grep -v '^omniORB:' "$work/caller.out")" "^broker: CORBA::"
grep -q "StartDebug not sent to giop:tcp:$oaddr:31999: it is not on this host and there is no TLS" \
  "$work/caller/var/opt/tlx/log/tlx_events.log" || fail "no event of the secret not sent: $(cat "$work/caller/var/opt/tlx/log/tlx_events.log" 2>/dev/null)"
start "$ons" "$ohost" "$work/check.out" env TLX_ROOT="$work/peer" "$TLX_TLS_PEER" call "$work/peer.ior" GetVersion
wait "$last"
expect "the peer got nothing" "$(grep -v '^omniORB:' "$work/check.out")" "^answered: debug calls=0$"
start "$ons" "$ohost" "$work/check.out" env TLX_ROOT="$work/peer" "$TLX_TLS_PEER" call "$work/peer.ior" StartDebug cloud-agent
wait "$last"
expect "the same secret call on the peer's own host" "$(grep -v '^omniORB:' "$work/check.out")" "^answered: StartDebug$"
kill "$peer_pid" 2>/dev/null

start "$mns" "$mhost" "$work/remove.out" env TLX_ROOT="$mroot" "$TLX_RM_CLIENT" remove
wait "$last"
wait "$rm_pid"
rm_status=$?
[ "$rm_status" -eq 0 ] || fail "tlx-rm exited with status $rm_status"
finish
