#!/usr/bin/env bash
# Certificates of the TLS tests, made with openssl the way the README's "Who may call" says:
#   make_certs.sh DIR NAME:ROLE[:other]...
# DIR/ca.pem and DIR/other-ca.pem are two authorities; each NAME gets DIR/NAME.pem (its
# certificate, subject "/O=tlx/OU=ROLE/CN=NAME", and its unencrypted key in one file, mode 0600),
# signed by the first authority, or by the other one with ":other". ROLE "-" leaves the
# organizational unit out. EC keys (P-256): quick to make.
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
for ca in ca other-ca; do
  key "$ca.key"
  openssl req -x509 -new -key "$ca.key" -out "$ca.pem" -days 2 -subj "/O=tlx/CN=$ca test authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
done
for spec in "$@"; do
  IFS=: read -r name role which <<<"$spec"
  ca=ca
  [ "${which:-}" = other ] && ca=other-ca
  subject="/O=tlx/CN=$name"
  [ "$role" = - ] || subject="/O=tlx/OU=$role/CN=$name"
  key "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "$subject"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -out "$name.crt" \
    -days 2 2>/dev/null
  (umask 077 && cat "$name.crt" "$name.key" >"$name.pem")
  rm -f "$name.csr" "$name.crt" "$name.key"
done
rm -f ca.srl other-ca.srl
