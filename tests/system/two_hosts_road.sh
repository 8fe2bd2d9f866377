#!/usr/bin/env bash
# The job's road split over two hosts on one machine: two network namespaces joined by a veth
# pair, each process started in a UTS namespace of its own with the host's name.
#   master host (10.231.0.1, "tlxmaster"): omniNames, the management-daemon stand-in, tlx-rm
#   drive host  (10.231.0.2, "tlxdrive"):  tgtd (changer, two drives, four tapes), tlx-peer-la,
#                                          tlx-peer-job with its service-daemon stand-in, which
#                                          starts the tlx-bea daemons
# The drive host keeps the data (disk buffer, FRI, tapes); only control traffic crosses.
#   two_hosts_road.sh MODE MASTER_ROOT DRIVE_ROOT WORK
# The roots hold the hosts' configuration (services.cfg, the system configuration). MODE:
#   range     migration with an exchange, recall to the disk buffer and to shared memory; every
#             file equal; no TCP socket on loopback; the daemons listen on their host's ranges
#   fixed     the same; tlx-rm listens on 31000, the agents on 31010 plus their number, two at once
#   loopback  the drive host's brokers listen on loopback (no endpoint): the job fails, and its
#             error names the call and the peer
# Programs: TLX_OMNINAMES, TLX_RM, TLX_RM_CLIENT, TLX_BEA, TLX_PEER_LA, TLX_PEER_JOB.
# Everything it made is removed at the end (processes, tgtd, namespaces with the veth pair).
# Exit 0 when the mode's expectations hold, 77 when namespaces cannot be made here, 1 otherwise
# ("two-hosts FAILED: reason" on standard error).
set -uo pipefail
mode=$1
mroot=$2
droot=$3
work=$4
for v in TLX_OMNINAMES TLX_RM TLX_RM_CLIENT TLX_BEA TLX_PEER_LA TLX_PEER_JOB; do
  [ -n "${!v:-}" ] || { echo "two-hosts FAILED: $v is not set" >&2; exit 1; }
done

id=$$
mns="tlxm$id"
dns="tlxd$id"
vm="tvm$id"
vd="tvd$id"
maddr=10.231.0.1
daddr=10.231.0.2
mhost=tlxmaster
dhost=tlxdrive
naming="corbaloc:iiop:$maddr:2809/NameService"
iqn="iqn.2026-01.tlx.twohosts:library"
url="iscsi://$daddr:3260/$iqn"
ctl=""
ctl_used=""
pids=()
sampler=""
failed=""

fail() { [ -n "$failed" ] || failed="$*"; echo "two-hosts: $*" >&2; }

# Runs a command in namespace $1 as host $2, output to file $3; its pid in $last.
start() {
  local ns=$1 host=$2 out=$3
  shift 3
  ip netns exec "$ns" unshare --uts -- sh -c 'hostname "$0" && exec "$@"' "$host" \
    env -u TLX_ORB_ENDPOINT -u TLX_HOSTNAME -u ORBInitRef TLX_NAMING="$naming" \
    TLX_CORBA_CALL_TIMEOUT=60000 TLX_RESOLVE_WAIT=60 "$@" >"$out" 2>&1 &
  last=$!
  pids+=("$last")
}
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
nameclt_in() { in_ns "$mns" nameclt -ORBInitRef "NameService=$naming" "$@"; }
# Waits up to $1 seconds for a naming entry; fails when process $2 ends first.
wait_entry() {
  local seconds=$1 pid=$2 entry=$3
  for _ in $(seq 1 $((seconds * 5))); do
    nameclt_in resolve "$entry" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
tgt() { in_ns "$dns" tgtadm -C "$ctl" --lld iscsi "$@" >/dev/null; }

tgt_down() {
  [ -n "$ctl" ] || return 0
  in_ns "$dns" tgtadm -C "$ctl" --lld iscsi --mode target --op unbind --tid 1 -I ALL >/dev/null 2>&1
  for lun in 1 2 3; do
    in_ns "$dns" tgtadm -C "$ctl" --lld iscsi --mode logicalunit --op delete --tid 1 --lun "$lun" >/dev/null 2>&1
  done
  in_ns "$dns" tgtadm -C "$ctl" --lld iscsi --mode target --op delete --force --tid 1 >/dev/null 2>&1
  in_ns "$dns" tgtadm -C "$ctl" --op delete --mode system >/dev/null 2>&1
  ctl_used=$ctl
  ctl=""
}

# Ends what is left: our processes by pid, then anything still in our namespaces, then these.
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  tgt_down
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  # tgtd leaves its control socket and lock file behind when it ends; the road started it.
  if [ -n "$ctl_used" ]; then
    rm -f "/var/run/tgtd/socket.$ctl_used" "/var/run/tgtd/socket.$ctl_used.lock"
    [ -e "/var/run/tgtd/socket.$ctl_used" ] && fail "tgtd's control socket $ctl_used left"
  fi
  for ns in "$mns" "$dns"; do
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
  ip netns list | grep -qE "\\b($mns|$dns)\\b" && fail "namespaces left"
  ip link show "$vm" >/dev/null 2>&1 && fail "veth $vm left"
}

finish() {
  cleanup
  if [ -n "$failed" ]; then
    echo "two-hosts FAILED: $failed" >&2
    exit 1
  fi
  echo "two-hosts: $mode passed; namespaces $mns $dns and veth $vm/$vd removed"
  exit 0
}

if ! ip netns add "$mns" 2>"$work/netns.err"; then
  echo "two-hosts SKIPPED: network namespaces cannot be made here: $(cat "$work/netns.err")" >&2
  exit 77
fi
trap 'fail "interrupted"; finish' INT TERM
ip netns add "$dns" || { fail "cannot add $dns"; finish; }
ip link add "$vm" type veth peer name "$vd" || { fail "cannot add the veth pair"; finish; }
ip link set "$vm" netns "$mns" && ip link set "$vd" netns "$dns" || { fail "cannot move the veth ends"; finish; }
in_ns "$mns" ip addr add "$maddr/24" dev "$vm" && in_ns "$mns" ip link set "$vm" up &&
  in_ns "$mns" ip link set lo up &&
  in_ns "$dns" ip addr add "$daddr/24" dev "$vd" && in_ns "$dns" ip link set "$vd" up &&
  in_ns "$dns" ip link set lo up || { fail "cannot configure the veth pair"; finish; }
echo "two-hosts: $mode: $mhost $maddr ($mns), $dhost $daddr ($dns)"

# Every TCP socket of both hosts, with its process, a sample every 0.3 s while the road runs.
(
  while :; do
    in_ns "$mns" ss -tanpH >>"$work/ss.master" 2>/dev/null
    in_ns "$dns" ss -tanpH >>"$work/ss.drive" 2>/dev/null
    sleep 0.3
  done
) &
sampler=$!

# The master host: naming service, management-daemon stand-in, tlx-rm.
mkdir -p "$work/names"
start "$mns" "$mhost" "$work/omniNames.out" "$TLX_OMNINAMES" -start 2809 -always -nohostname \
  -datadir "$work/names" -errlog "$work/names/omniNames.err" -ORBendPoint "giop:tcp:$maddr:2809"
names_pid=$last
for _ in $(seq 1 150); do nameclt_in list >/dev/null 2>&1 && break; sleep 0.2; done
nameclt_in list >/dev/null 2>&1 || { fail "the naming service does not answer"; finish; }
start "$mns" "$mhost" "$work/mif.out" env TLX_ROOT="$mroot" "$TLX_RM_CLIENT" mif
mif_pid=$last
wait_entry 60 "$mif_pid" "TLX/mgr/$mhost/mif" || { fail "no management-daemon stand-in"; finish; }
start "$mns" "$mhost" "$work/rm.out" env TLX_ROOT="$mroot" "$TLX_RM" --no-daemon
rm_pid=$last
wait_entry 120 "$rm_pid" TLX/rm || { fail "tlx-rm did not register"; finish; }
for _ in $(seq 1 600); do
  [ -e "$mroot/var/opt/tlx/lock/Inventory" ] || break
  sleep 0.2
done

# The drive host: the tape library on tgtd, its library agent, the job.
tdir="$droot/tgt"
mkdir -p "$tdir"
ctl=$((1000 + RANDOM % 30000))
while [ -e "/var/run/tgtd/socket.$ctl" ]; do ctl=$((1000 + RANDOM % 30000)); done
(cd "$tdir" && exec ip netns exec "$dns" tgtd -f -C "$ctl" --iscsi "portal=$daddr:3260" >"$tdir/tgtd.log" 2>&1) &
pids+=("$!")
for _ in $(seq 1 100); do in_ns "$dns" tgtadm -C "$ctl" --op show --mode system >/dev/null 2>&1 && break; sleep 0.1; done
tgt --mode target --op new --tid 1 -T "$iqn" || { fail "tgtd does not answer"; finish; }
for lun in 1 2; do
  tgtimg --op new --device-type tape --barcode "DRIVE$lun" --size 8 --type data --file "$tdir/DRIVE$lun" >/dev/null
  tgt --mode logicalunit --op new --tid 1 --lun "$lun" -b "$tdir/DRIVE$lun" --device-type=tape
  tgt --mode logicalunit --op update --tid 1 --lun "$lun" --params online=0
done
head -c 1024 /dev/zero >"$tdir/changer3"
tgt --mode logicalunit --op new --tid 1 --lun 3 -b "$tdir/changer3" --device-type=changer
tgt --mode logicalunit --op update --tid 1 --lun 3 --params "media_home=$tdir"
tgt --mode logicalunit --op update --tid 1 --lun 3 --params "element_type=4,start_address=256,quantity=2"
tgt --mode logicalunit --op update --tid 1 --lun 3 --params "element_type=4,address=256,tid=1,lun=1"
tgt --mode logicalunit --op update --tid 1 --lun 3 --params "element_type=4,address=257,tid=1,lun=2"
tgt --mode logicalunit --op update --tid 1 --lun 3 --params "element_type=1,start_address=1,quantity=1"
tgt --mode logicalunit --op update --tid 1 --lun 3 --params "element_type=2,start_address=1024,quantity=5"
tapes=()
for i in 1 2 3 4; do
  bc="TH0${i}L5"
  tgtimg --op new --device-type tape --barcode "$bc" --size 24 --type data --file "$tdir/$bc" >/dev/null
  tgt --mode logicalunit --op update --tid 1 --lun 3 --params "element_type=2,address=$((1023 + i)),barcode=$bc,sides=1"
  tapes+=(--tape "$((1023 + i))=$bc")
done
tgt --mode target --op bind --tid 1 -I ALL || { fail "cannot set up the tape library"; finish; }

start "$dns" "$dhost" "$work/la.out" env TLX_ROOT="$droot" "$TLX_PEER_LA" --changer "$url/3" THLIB
la_pid=$last
wait_entry 60 "$la_pid" "TLX/mgr/$dhost/la_THLIB" || { fail "no library agent"; finish; }

# More than one 24 MB tape holds: the migration exchanges a full volume.
start "$dns" "$dhost" "$work/job.out" env TLX_ROOT="$droot" TLX_SHMEM_RECALL=yes "$TLX_PEER_JOB" \
  --bea "$TLX_BEA" --library THLIB --changer "$url/3" --drive "256=$url/1" --drive "257=$url/2" \
  "${tapes[@]}" --files 9,12,7,5 --timeout 300
job_pid=$last
wait "$job_pid"
job_status=$?
kill "$sampler" 2>/dev/null
sampler=""
echo "two-hosts: the job ended with status $job_status"

start "$mns" "$mhost" "$work/remove.out" env TLX_ROOT="$mroot" "$TLX_RM_CLIENT" remove
wait "$last"
wait "$rm_pid"
rm_status=$?
[ "$rm_status" -eq 0 ] || fail "tlx-rm exited with status $rm_status"
kill "$la_pid" "$mif_pid" 2>/dev/null
wait "$la_pid" "$mif_pid" 2>/dev/null
tgt_down
kill "$names_pid" 2>/dev/null
wait "$names_pid" 2>/dev/null

# Sockets: "STATE RECV SEND LOCAL PEER PROCESS".
loopback() { grep -E '(^|[[:space:]])(\[::ffff:)?127\.[0-9.]+\]?:|\[::1\]:' "$1"; }
listening() { awk '$1 == "LISTEN" { n = split($4, a, ":"); print a[n], $6 }' "$1" | sort -u; }
for host in master drive; do
  echo "two-hosts: listening on the $host host: $(listening "$work/ss.$host" | tr '\n' ' ')"
done
case "$mode" in
range | fixed)
  [ "$job_status" -eq 0 ] || fail "the road failed: $(grep '^tlx-peer-job: ' "$work/job.out" | tail -1)"
  [ "$(grep -c '^equal:  all files equal to their originals' "$work/job.out")" -eq 2 ] ||
    fail "not both recalls gave every file back equal"
  grep -q 'volume full on' "$work/job.out" || fail "no volume exchange"
  [ "$(grep -c '^volume: ' "$work/job.out")" -ge 2 ] || fail "the migration used one volume only"
  for host in master drive; do
    if loopback "$work/ss.$host" >"$work/loopback.$host"; then
      fail "TCP on loopback on the $host host: $(sort -u "$work/loopback.$host" | head -3 | tr '\n' ' ')"
    fi
  done
  grep -q "ESTAB.*$maddr:.*$daddr:" "$work/ss.master" || fail "no connection from the master host to the drive host"
  grep -q "ESTAB.*$daddr:.*$maddr:" "$work/ss.drive" || fail "no connection from the drive host to the master host"
  # The job names each agent it used with its reference's address; the recall to shared memory
  # runs on a second agent started while the first is still reserved.
  grep -E 'agent daemon reserved|^--- recall of' "$work/job.out"
  grep -oE 'back-end agent at giop:tcp:[0-9.]+:[0-9]+' "$work/job.out" | grep -v "at giop:tcp:$daddr:" &&
    fail "an agent published another address than $daddr"
  agents=$(grep -E '^--- recall of' "$work/job.out" | grep -oE "back-end agent at giop:tcp:$daddr:[0-9]+" |
    sed 's/.*://' | sort -u | tr '\n' ' ')
  echo "two-hosts: the recalls' agents listened on ports: $agents"
  [ "$(echo "$agents" | wc -w)" -eq 2 ] || fail "not two agents for the two recalls: ports $agents"
  ;;
esac
case "$mode" in
range)
  while read -r port proc; do
    [ "$port" = 2809 ] || { [ "$port" -ge 31000 ] && [ "$port" -le 31009 ]; } ||
      fail "master host: $proc listens on $port, outside 31000-31009"
  done < <(listening "$work/ss.master")
  while read -r port proc; do
    [ "$port" = 3260 ] || { [ "$port" -ge 31010 ] && [ "$port" -le 31019 ]; } ||
      fail "drive host: $proc listens on $port, outside 31010-31019"
  done < <(listening "$work/ss.drive")
  ;;
fixed)
  rmports=$(listening "$work/ss.master" | awk '/"tlx-rm"/ { print $1 }' | sort -u | tr '\n' ' ')
  [ "$rmports" = "31000 " ] || fail "tlx-rm listened on $rmports, not on rm_port 31000"
  [ "$agents" = "31010 31011 " ] || fail "the agents listened on $agents, not on 31010 and 31011"
  ;;
loopback)
  [ "$job_status" -ne 0 ] || fail "the road worked with the drive host's brokers on loopback"
  if grep -qE 'calling [A-Za-z_]+ on the [a-z -]+ at giop:tcp:127\.0\.0\.1:[0-9]+' "$work/job.out"; then
    echo "two-hosts: the job's error: $(grep -E 'calling [A-Za-z_]+ on the' "$work/job.out" | tail -1)"
  else
    fail "the job's error names no call and peer: $(grep '^tlx-peer-job: ' "$work/job.out" | tail -1)"
  fi
  ;;
esac
finish
