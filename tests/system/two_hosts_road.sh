#!/usr/bin/env bash
# The job's road split over two hosts on one machine: two network namespaces joined by a veth
# pair, each process started in a UTS namespace of its own with the host's name.
#   master host (10.231.0.1, "tlxmaster"): omniNames, the management-daemon stand-in, tlx-rm
#   drive host  (10.231.0.2, "tlxdrive"):  tgtd (changer, two drives, four tapes), tlx-peer-la,
#                                          tlx-peer-job with its service-daemon stand-in, which
#                                          starts the tlx-bea daemons
#   third host  (10.231.1.3, "tlxthird"):  tlx-rm-client calls as an attacker would make them,
#                                          after the road and before tlx-rm is removed
# The drive host keeps the data (disk buffer, FRI, tapes); only control traffic crosses.
#   two_hosts_road.sh MODE MASTER_ROOT DRIVE_ROOT WORK
# The roots hold the hosts' configuration (services.cfg, the system configuration). MODE:
#   range     migration with an exchange, recall to the disk buffer and to shared memory; every
#             file equal; no TCP socket on loopback; the daemons listen on their host's ranges;
#             from the third host a key read and a registration of agent 0 are refused
#   tls       the same on mutual TLS (certificates made here with openssl, the naming service on
#             SSL): each role in a process of its own with its certificate (the operator's seed
#             and the service daemon split off the job); from the third host a job's certificate
#             reading keys, a tlx-bea certificate registering agent 0, a certificate of another
#             authority and plain IIOP are refused
#   fixed     the same; tlx-rm listens on 31000, the agents on 31010 plus their number, two at once
#   loopback  the drive host's brokers listen on loopback (no endpoint): the job fails, and its
#             error names the call and the peer
# Programs: TLX_OMNINAMES, TLX_RM, TLX_RM_CLIENT, TLX_BEA, TLX_PEER_LA, TLX_PEER_JOB; for tls
# also TLX_MAKE_CERTS and TLX_OMNISSL (omniORB's SSL transport, for omniNames and nameclt).
# Everything it made is removed at the end (processes, tgtd, namespaces with the veth pair).
# Exit 0 when the mode's expectations hold, 77 when namespaces cannot be made here, 1 otherwise
# ("two-hosts FAILED: reason" on standard error).
set -uo pipefail
mode=$1
mroot=$2
droot=$3
work=$4
needed=(TLX_OMNINAMES TLX_RM TLX_RM_CLIENT TLX_BEA TLX_PEER_LA TLX_PEER_JOB)
[ "$mode" = tls ] && needed+=(TLX_MAKE_CERTS TLX_OMNISSL)
for v in "${needed[@]}"; do
  [ -n "${!v:-}" ] || { echo "two-hosts FAILED: $v is not set" >&2; exit 1; }
done

id=$$
mns="tlxm$id"
dns="tlxd$id"
tns="tlxt$id"
vm="tvm$id"
vd="tvd$id"
vx="tvx$id"
vt="tvt$id"
maddr=10.231.0.1
daddr=10.231.0.2
xaddr=10.231.1.1
taddr=10.231.1.3
mhost=tlxmaster
dhost=tlxdrive
thost=tlxthird
naming="corbaloc:iiop:$maddr:2809/NameService"
proto=tcp
certs=$work/certs
if [ "$mode" = tls ]; then
  naming="corbaloc:ssliop:$maddr:2809/NameService"
  proto=ssl
fi
uuid=00000000-0000-0000-0000-00000000abcd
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
ssl_args() { echo "-ORBsslCAFile $certs/ca.pem -ORBsslKeyFile $certs/$1.pem -ORBsslVerifyMode peer,fail"; }
nameclt_in() {
  if [ "$mode" = tls ]; then
    # shellcheck disable=SC2046
    in_ns "$mns" env LD_PRELOAD="$TLX_OMNISSL" nameclt -ORBInitRef "NameService=$naming" \
      $(ssl_args mgr) -ORBsslKeyPassword "" -ORBclientTransportRule "* ssl" "$@"
  else
    in_ns "$mns" nameclt -ORBInitRef "NameService=$naming" "$@"
  fi
}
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
  for ns in "$mns" "$dns" "$tns"; do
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
  ip netns list | grep -qE "\\b($mns|$dns|$tns)\\b" && fail "namespaces left"
  ip link show "$vm" >/dev/null 2>&1 && fail "veth $vm left"
  ip link show "$vx" >/dev/null 2>&1 && fail "veth $vx left"
}

finish() {
  cleanup
  if [ -n "$failed" ]; then
    echo "two-hosts FAILED: $failed" >&2
    exit 1
  fi
  echo "two-hosts: $mode passed; namespaces $mns $dns $tns and veth $vm/$vd $vx/$vt removed"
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
# The third host reaches the master host's addresses through a veth pair of its own.
ip netns add "$tns" || { fail "cannot add $tns"; finish; }
ip link add "$vx" type veth peer name "$vt" || { fail "cannot add the third veth pair"; finish; }
ip link set "$vx" netns "$mns" && ip link set "$vt" netns "$tns" || { fail "cannot move the third veth ends"; finish; }
in_ns "$mns" ip addr add "$xaddr/24" dev "$vx" && in_ns "$mns" ip link set "$vx" up &&
  in_ns "$tns" ip addr add "$taddr/24" dev "$vt" && in_ns "$tns" ip link set "$vt" up &&
  in_ns "$tns" ip link set lo up && in_ns "$tns" ip route add 10.231.0.0/24 via "$xaddr" ||
  { fail "cannot configure the third veth pair"; finish; }
echo "two-hosts: $mode: $mhost $maddr ($mns), $dhost $daddr ($dns), $thost $taddr ($tns)"

# A root beside a host's with the same settings and certificate a_cert (the last entry counts).
side_root() {
  local from=$1 to=$2 cert=$3
  cp -a "$from" "$to"
  [ -z "$cert" ] || echo "tls_key_file = $certs/$cert.pem" >>"$to/etc/opt/tlx/services.cfg"
}
# The third host's callers: one root per certificate ("" for plain IIOP).
third_root() {
  local name=$1 cert=$2 dir=$work/third-$1
  mkdir -p "$dir/etc/opt/tlx" "$dir/var/opt/tlx/log/debug"
  echo "hostname = $thost" >"$dir/etc/opt/tlx/services.cfg"
  [ -z "$cert" ] || printf 'tls_ca_file = %s\ntls_key_file = %s\n' "$certs/ca.pem" "$certs/$cert.pem" \
    >>"$dir/etc/opt/tlx/services.cfg"
}
third_root plain ""
if [ "$mode" = tls ]; then
  "$TLX_MAKE_CERTS" "$certs" naming:naming rm:tlx-rm mif:management mgr:management la:library-agent \
    job:job svc:service bea:tlx-bea third-job:job third-bea:tlx-bea rogue:management:other \
    >"$work/certs.out" 2>&1 || { fail "cannot make the certificates: $(cat "$work/certs.out")"; finish; }
  printf 'tls_ca_file = %s\nrm_tls_key_file = %s\ntls_key_file = %s\n' "$certs/ca.pem" \
    "$certs/rm.pem" "$certs/mif.pem" >>"$mroot/etc/opt/tlx/services.cfg"
  printf 'tls_ca_file = %s\nbea_tls_key_file = %s\ntls_key_file = %s\n' \
    "$certs/ca.pem" "$certs/bea.pem" "$certs/job.pem" >>"$droot/etc/opt/tlx/services.cfg"
  side_root "$droot" "$work/la-root" la
  side_root "$droot" "$work/svc-root" svc
  side_root "$droot" "$work/seed-root" mgr
  third_root job third-job
  third_root bea third-bea
  third_root rogue rogue
  laroot=$work/la-root
else
  laroot=$droot
fi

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
if [ "$mode" = tls ]; then
  # shellcheck disable=SC2046
  start "$mns" "$mhost" "$work/omniNames.out" env LD_PRELOAD="$TLX_OMNISSL" "$TLX_OMNINAMES" \
    -start 2809 -always -nohostname -datadir "$work/names" -errlog "$work/names/omniNames.err" \
    -ORBendPoint "giop:ssl:$maddr:2809" $(ssl_args naming) -ORBsslKeyPassword "" \
    -ORBserverTransportRule "* ssl" -ORBclientTransportRule "* ssl"
else
  start "$mns" "$mhost" "$work/omniNames.out" "$TLX_OMNINAMES" -start 2809 -always -nohostname \
    -datadir "$work/names" -errlog "$work/names/omniNames.err" -ORBendPoint "giop:tcp:$maddr:2809"
fi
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

start "$dns" "$dhost" "$work/la.out" env TLX_ROOT="$laroot" "$TLX_PEER_LA" --changer "$url/3" THLIB
la_pid=$last
wait_entry 60 "$la_pid" "TLX/mgr/$dhost/la_THLIB" || { fail "no library agent"; finish; }

# More than one 24 MB tape holds: the migration exchanges a full volume.
jobargs=(--bea "$TLX_BEA" --library THLIB --changer "$url/3" --drive "256=$url/1" --drive "257=$url/2"
  "${tapes[@]}" --files 9,12,7,5 --timeout 300)
svc_pid=""
if [ "$mode" = tls ]; then
  # One certificate per process: the service daemon, the operator's seed and the job apart.
  start "$dns" "$dhost" "$work/svc.out" env TLX_ROOT="$work/svc-root" TLX_SHMEM_RECALL=yes \
    "$TLX_PEER_JOB" --bea "$TLX_BEA" --part service --agent-root "$droot"
  svc_pid=$last
  wait_entry 60 "$svc_pid" "TLX/mgr/$dhost/svc" || { fail "no service daemon: $(tail -3 "$work/svc.out")"; finish; }
  start "$dns" "$dhost" "$work/seed.out" env TLX_ROOT="$work/seed-root" "$TLX_PEER_JOB" \
    "${jobargs[@]}" --part seed --state "$work/seed.state"
  wait "$last" || { fail "the seed failed: $(tail -3 "$work/seed.out")"; finish; }
  jobargs+=(--part job --state "$work/seed.state")
fi
start "$dns" "$dhost" "$work/job.out" env TLX_ROOT="$droot" TLX_SHMEM_RECALL=yes "$TLX_PEER_JOB" \
  "${jobargs[@]}"
job_pid=$last
wait "$job_pid"
job_status=$?
kill "$sampler" 2>/dev/null
sampler=""
echo "two-hosts: the job ended with status $job_status"
if [ -n "$svc_pid" ]; then
  kill "$svc_pid" 2>/dev/null
  wait "$svc_pid" 2>/dev/null
fi

# The third host's calls; its line of outcome.
call_third() {
  local who=$1
  shift
  start "$tns" "$thost" "$work/call.out" env TLX_ROOT="$work/third-$who" TLX_RESOLVE_WAIT=10 \
    "$TLX_RM_CLIENT" call "$@"
  wait "$last"
  grep -v '^omniORB:' "$work/call.out" | tr '\n' ' '
}
expect() {
  local what=$1 got=$2 pattern=$3
  echo "two-hosts: $what: $got"
  grep -qE "$pattern" <<<"$got" || fail "$what: $got (expected /$pattern/)"
}
rmior=$(nameclt_in resolve TLX/rm 2>/dev/null | grep -o 'IOR:[0-9a-f]*' | head -1)
[ -n "$rmior" ] || fail "no reference of tlx-rm"
events=$mroot/var/opt/tlx/log/tlx_events.log
from="from giop:$proto:$taddr:[0-9]+\\."
case "$mode" in
range)
  expect "ShowPartitionPasswordByUuid from the third host" \
    "$(call_third plain ShowPartitionPasswordByUuid "$uuid")" \
    "^ShowPartitionPasswordByUuid: exception 22: .* may not call ShowPartitionPasswordByUuid $from"
  expect "RegisterDaemon of agent 0 from the third host" \
    "$(call_third plain RegisterDaemon 0 "$rmior")" \
    "^RegisterDaemon: exception 22: Daemon \\(0\\) of host $dhost may not register $from"
  grep -qE "Daemon \\(0\\) of host $dhost may not register from giop:tcp:$taddr:" "$events" ||
    fail "no event of the refused registration"
  ;;
tls)
  expect "ShowPartitionPasswordByUuid from the third host with a job's certificate" \
    "$(call_third job ShowPartitionPasswordByUuid "$uuid")" \
    "^ShowPartitionPasswordByUuid: exception 22: The role job may not call ShowPartitionPasswordByUuid $from"
  grep -qE "The role job may not call ShowPartitionPasswordByUuid from giop:ssl:$taddr:" "$events" ||
    fail "no event of the refused key read"
  expect "RegisterDaemon of agent 0 from the third host with a tlx-bea certificate" \
    "$(call_third bea RegisterDaemon 0 "$rmior")" \
    "^RegisterDaemon: exception 22: Daemon \\(0\\) of host $dhost may not register $from"
  expect "ShowPartitionPasswordByUuid from the third host with a certificate of another authority" \
    "$(TLX_RM_IOR=$rmior call_third rogue ShowPartitionPasswordByUuid "$uuid")" \
    "^ShowPartitionPasswordByUuid: broker: CORBA::(TRANSIENT|COMM_FAILURE)"
  expect "ShowPartitionPasswordByUuid from the third host over plain IIOP" \
    "$(TLX_RM_IOR=$rmior call_third plain ShowPartitionPasswordByUuid "$uuid")" \
    "^ShowPartitionPasswordByUuid: broker: CORBA::"
  ;;
esac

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
range | fixed | tls)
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
  grep -oE 'back-end agent at giop:[a-z]+:[0-9.]+:[0-9]+' "$work/job.out" | grep -v "at giop:$proto:$daddr:" &&
    fail "an agent published another address than giop:$proto:$daddr"
  agents=$(grep -E '^--- recall of' "$work/job.out" | grep -oE "back-end agent at giop:$proto:$daddr:[0-9]+" |
    sed 's/.*://' | sort -u | tr '\n' ' ')
  echo "two-hosts: the recalls' agents listened on ports: $agents"
  [ "$(echo "$agents" | wc -w)" -eq 2 ] || fail "not two agents for the two recalls: ports $agents"
  ;;
esac
case "$mode" in
range | tls)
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
