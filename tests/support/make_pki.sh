#!/bin/sh
# Test PKI for the functional tests: a CA, a server certificate it signs for localhost and
# 127.0.0.1, and an untrusted self-signed certificate. Idempotent: existing files are kept.
# Usage: make_pki.sh DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
cd "$dir"

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/CN=vx-lockdown test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
  rm -f server.pem server.key
fi

if [ ! -s server.pem ] || [ ! -s server.key ]; then
  cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout server.key -out server.csr 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 \
    -days 825 -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi

if [ ! -s untrusted.pem ] || [ ! -s untrusted.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout untrusted.key -out untrusted.pem 2>/dev/null
fi

chmod 600 ca.key server.key untrusted.key
