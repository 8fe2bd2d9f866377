#!/usr/bin/env bash
# The resource manager on mutual TLS, attacked as a caller of each kind would: the naming
# service, the management-daemon stand-in and tlx-rm on SSL (loopback), each with the
# certificate of its role; the callers are tlx-rm-client processes with a certificate of the
# job's role, of another authority, none, and plain IIOP.
#   access_tls.sh RM_ROOT ROGUE_RM_ROOT WORK
# RM_ROOT and ROGUE_RM_ROOT hold a resource manager's configuration (services.cfg and the system
# configuration); the script adds the TLS entries. Programs: TLX_OMNINAMES, TLX_RM,
# TLX_RM_CLIENT, TLX_MAKE_CERTS, TLX_OMNISSL (omniORB's SSL transport, for the naming service),
# TLX_PEER_CLOUD (the cloud agent stand-in, here a rogue with a management certificate).
# Exit 0 when every attack is refused and the operator's calls answer, 1 otherwise
# ("access-tls FAILED: reason" on standard error).
set -uo pipefail
rmroot=$1
rogueroot=$2
work=$3
for v in TLX_OMNINAMES TLX_RM TLX_RM_CLIENT TLX_MAKE_CERTS TLX_OMNISSL TLX_PEER_CLOUD; do
  [ -n "${!v:-}" ] || { echo "access-tls FAILED: $v is not set" >&2; exit 1; }
done
pids=()
failed=""
uuid=00000000-0000-0000-0000-00000000abcd
certs=$work/certs
fail() { [ -n "$failed" ] || failed="$*"; echo "access-tls: $*" >&2; }

"$TLX_MAKE_CERTS" "$certs" naming:naming rm:tlx-rm mif:management mgr:management job:job \
  bea:tlx-bea rogue:management:other >"$work/certs.out" 2>&1 ||
  { echo "access-tls FAILED: cannot make the certificates: $(cat "$work/certs.out")" >&2; exit 1; }
port=$((20000 + RANDOM % 20000))
while ss -ltnH | awk '{print $4}' | grep -q ":$port\$"; do port=$((20000 + RANDOM % 20000)); done
naming="corbaloc:ssliop:127.0.0.1:$port/NameService"
ssl_args() { echo "-ORBsslCAFile $certs/ca.pem -ORBsslKeyFile $certs/$1.pem -ORBsslVerifyMode peer,fail"; }
# A caller's host root: its services.cfg names its certificate ("" for none, "plain" for no TLS).
host_root() {
  local name=$1 cert=$2 dir=$work/$1
  mkdir -p "$dir/etc/opt/tlx" "$dir/var/opt/tlx/log/debug"
  echo "hostname = tlxtls" >"$dir/etc/opt/tlx/services.cfg"
  if [ "$cert" != plain ]; then
    printf 'tls_ca_file = %s\ntls_key_file = %s\n' "$certs/ca.pem" "$certs/$cert.pem" \
      >>"$dir/etc/opt/tlx/services.cfg"
  fi
}
for r in "$rmroot" "$rogueroot"; do
  printf 'hostname = tlxtls\ntls_ca_file = %s\n' "$certs/ca.pem" >>"$r/etc/opt/tlx/services.cfg"
done
echo "tls_key_file = $certs/rm.pem" >>"$rmroot/etc/opt/tlx/services.cfg"
echo "tls_key_file = $certs/job.pem" >>"$rogueroot/etc/opt/tlx/services.cfg"
host_root mif mif
host_root mgr mgr
host_root job job
host_root bea bea
host_root rogue rogue
host_root roguecloud mgr
host_root plain plain

start() {
  local out=$1
  shift
  env -u TLX_ORB_ENDPOINT -u ORBInitRef TLX_HOSTNAME=tlxtls TLX_NAMING="$naming" \
    TLX_CORBA_CALL_TIMEOUT=30000 TLX_RESOLVE_WAIT=60 "$@" >"$out" 2>&1 &
  last=$!
  pids+=("$last")
}
nameclt_as() {
  local who=$1
  shift
  # shellcheck disable=SC2046
  LD_PRELOAD=$TLX_OMNISSL nameclt -ORBInitRef "NameService=$naming" $(ssl_args "$who") \
    -ORBsslKeyPassword "" -ORBclientTransportRule "* ssl" "$@"
}
wait_entry() {
  local seconds=$1 pid=$2 entry=$3
  for _ in $(seq 1 $((seconds * 5))); do
    nameclt_as mgr resolve "$entry" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
# One call of tlx-rm-client as host $1 (through the naming service, or with TLX_RM_IOR set).
call_as() {
  local who=$1
  shift
  env -u TLX_ORB_ENDPOINT TLX_HOSTNAME=tlxtls TLX_ROOT="$work/$who" TLX_NAMING="$naming" TLX_RESOLVE_WAIT=5 "$TLX_RM_CLIENT" "$@" \
    >"$work/call.out" 2>"$work/call.err"
  echo "$(cat "$work/call.out") $(grep -v '^omniORB:' "$work/call.err" | tr '\n' ' ')"
}
expect() {
  local what=$1 got=$2 pattern=$3
  echo "access-tls: $what: $got"
  grep -qE "$pattern" <<<"$got" || fail "$what: $got (expected /$pattern/)"
}
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  if [ -n "$failed" ]; then
    echo "access-tls FAILED: $failed" >&2
    exit 1
  fi
  echo "access-tls: passed; every process it started ended"
  exit 0
}
trap 'fail "interrupted"; finish' INT TERM

mkdir -p "$work/names"
# shellcheck disable=SC2046
start "$work/omniNames.out" env LD_PRELOAD="$TLX_OMNISSL" "$TLX_OMNINAMES" -start "$port" -always \
  -nohostname -datadir "$work/names" -errlog "$work/names/omniNames.err" \
  -ORBendPoint "giop:ssl:127.0.0.1:$port" $(ssl_args naming) -ORBsslKeyPassword "" \
  -ORBserverTransportRule "* ssl" -ORBclientTransportRule "* ssl"
for _ in $(seq 1 150); do nameclt_as mgr list >/dev/null 2>&1 && break; sleep 0.2; done
nameclt_as mgr list >/dev/null 2>&1 || { fail "the naming service does not answer on SSL"; finish; }
expect "the naming service to a caller of another authority" \
  "$(nameclt_as rogue list 2>&1 | tr '\n' ' ')" "TRANSIENT|COMM_FAILURE|failed|Failed"
expect "the naming service to plain IIOP" \
  "$(nameclt -ORBInitRef "NameService=corbaloc:iiop:127.0.0.1:$port/NameService" list 2>&1 | tr '\n' ' ')" \
  "TRANSIENT|COMM_FAILURE|failed|Failed"

start "$work/mif.out" env TLX_ROOT="$work/mif" "$TLX_RM_CLIENT" mif
mif_pid=$last
wait_entry 60 "$mif_pid" "TLX/mgr/tlxtls/mif" || { fail "no management-daemon stand-in"; finish; }
# Its waits for peers that do not come (the service daemon that would start a cloud agent) are short.
start "$work/rm.out" env TLX_ROOT="$rmroot" TLX_RESOLVE_WAIT=10 "$TLX_RM" --no-daemon
rm_pid=$last
wait_entry 120 "$rm_pid" TLX/rm || { fail "tlx-rm did not register: $(tail -3 "$work/rm.out")"; finish; }
ior=$(nameclt_as mgr resolve TLX/rm 2>/dev/null | grep -o 'IOR:[0-9a-f]*' | head -1)
[ -n "$ior" ] || { fail "no reference of tlx-rm"; finish; }
grep -q "beyond loopback" "$rmroot/var/opt/tlx/log/tlx_events.log" && fail "tlx-rm warned of no TLS"

role_refused() { echo "^$1: exception 22: The role job may not call $1 from giop:ssl:127\\.0\\.0\\.1:[0-9]+\\."; }
# Archive keys and media-lock passwords (1), the cloud provider (2), the agents (3), the catalogue
# and the daemon itself (5): a job's certificate is refused by role, the operator answered.
for op in ShowPartitionPasswordByUuid UpdatePartitionPasswdByUuid UpdateCloudProvider \
  RegisterDaemon RemoveMedium Remove; do
  arg=$uuid
  case $op in UpdateCloudProvider | RegisterDaemon) arg=0 ;; RemoveMedium) arg=TH01L5 ;; esac
  expect "$op with a job's certificate" "$(call_as job call "$op" "$arg")" "$(role_refused "$op")"
  grep -q "The role job may not call $op" "$rmroot/var/opt/tlx/log/tlx_events.log" ||
    fail "no event of the refused $op"
done
expect "ShowPartitionPasswordByUuid by the operator" \
  "$(call_as mgr call ShowPartitionPasswordByUuid "$uuid")" "^ShowPartitionPasswordByUuid: exception 100: "
expect "RegisterDaemon by an agent's certificate" "$(call_as bea call RegisterDaemon 0)" \
  "^RegisterDaemon: exception 4: .*nil reference"
# Callers that do not get as far as an operation: another authority, no TLS; straight to tlx-rm
# with its reference, without the naming service.
expect "ShowPartitionPasswordByUuid with a certificate of another authority" \
  "$(TLX_RM_IOR=$ior call_as rogue call ShowPartitionPasswordByUuid "$uuid")" \
  "^ShowPartitionPasswordByUuid: broker: CORBA::(TRANSIENT|COMM_FAILURE)"
expect "ShowPartitionPasswordByUuid over plain IIOP" \
  "$(TLX_RM_IOR=$ior call_as plain call ShowPartitionPasswordByUuid "$uuid")" \
  "^ShowPartitionPasswordByUuid: broker: CORBA::"
expect "tlx-rm still runs" "$(call_as mgr status)" "^version: "

# A rogue cloud agent with a product certificate of another role (management) at TLX/cloud/key
# and TLX/cloud/data: the operator's UpdateCloudProvider sends it no call, the credentials
# least of all (2).
start "$work/roguecloud.out" env TLX_ROOT="$work/roguecloud" "$TLX_PEER_CLOUD" \
  --record "$work/roguecloud.record" start
cloud_pid=$last
wait_entry 60 "$cloud_pid" TLX/cloud/data || { fail "the rogue cloud agent did not register"; finish; }
expect "UpdateCloudProvider by the operator with a rogue cloud agent" \
  "$(call_as mgr call UpdateCloudProvider 1)" "^UpdateCloudProvider: "
[ -s "$work/roguecloud.record" ] &&
  fail "the rogue cloud agent was called: $(tr '\n' ' ' <"$work/roguecloud.record")"
grep -q "not sent to giop:ssl:127.0.0.1:[0-9]*: its certificate names the role \"management\", not cloud-agent" \
  "$rmroot/var/opt/tlx/log/tlx_events.log" || fail "no event of the call not sent to the rogue cloud agent"
kill "$cloud_pid" 2>/dev/null
wait "$cloud_pid" 2>/dev/null

# A rogue resource manager with a product certificate of the job's role takes TLX/rm (the naming
# service checks only the chain): the operator's client does not call it (4).
start "$work/rogue-rm.out" env TLX_ROOT="$rogueroot" "$TLX_RM" --no-daemon
rogue_pid=$last
for _ in $(seq 1 300); do
  now=$(nameclt_as mgr resolve TLX/rm 2>/dev/null | grep -o 'IOR:[0-9a-f]*' | head -1)
  [ -n "$now" ] && [ "$now" != "$ior" ] && break
  kill -0 "$rogue_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$now" ] && [ "$now" != "$ior" ] || fail "the rogue resource manager did not take TLX/rm"
expect "the operator's status client to the rogue" "$(call_as mgr status)" \
  "CORBA::(NO_PERMISSION|TRANSIENT|COMM_FAILURE)"
grep -q "not sent to giop:ssl:127.0.0.1:[0-9]*: its certificate names the role \"job\", not tlx-rm" \
  "$work/mgr/var/opt/tlx/log/tlx_events.log" || fail "no event of the call not sent to the rogue"
kill "$rogue_pid" 2>/dev/null
wait "$rogue_pid" 2>/dev/null

expect "Remove by the operator" "$(TLX_RM_IOR=$ior call_as mgr call Remove)" "^Remove: answered"
wait "$rm_pid"
rm_status=$?
[ "$rm_status" -eq 0 ] || fail "tlx-rm exited with status $rm_status"
finish
