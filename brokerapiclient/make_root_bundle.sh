#!/usr/bin/env bash
# Regenerates root_bundle.pem: the ten public roots the broker API client
# trusts by default, taken from Debian's ca-certificates package. Each
# certificate is preceded by its "subject=" line.
set -euo pipefail
src=${CA_DIR:-/usr/share/ca-certificates/mozilla}
out=${1:-$(dirname "$0")/root_bundle.pem}
names=(
  DigiCert_Assured_ID_Root_CA
  DigiCert_Global_Root_CA
  DigiCert_High_Assurance_EV_Root_CA
  SecureTrust_CA
  Secure_Global_CA
  Amazon_Root_CA_1
  Amazon_Root_CA_2
  Amazon_Root_CA_3
  Amazon_Root_CA_4
  QuoVadis_Root_CA_2
)
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for n in "${names[@]}"; do
  f="$src/$n.crt"
  [ -f "$f" ] || { echo "make_root_bundle: missing $f" >&2; exit 1; }
  openssl x509 -in "$f" -noout -subject -nameopt compat >>"$tmp"
  openssl x509 -in "$f" -outform PEM >>"$tmp"
done
mv "$tmp" "$out"
trap - EXIT
