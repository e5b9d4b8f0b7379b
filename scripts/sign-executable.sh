#!/usr/bin/env bash
# Signs a built executable for local RPC peer checks: appends a detached CMS
# (PKCS #7) signature over the whole file, then the signature's length as 8
# bytes (big-endian) and the line "~Ostralink signature appended~".
#
#   scripts/sign-executable.sh EXE SIGNER_CERT SIGNER_KEY [CHAIN_PEM] [--extra-signer CERT KEY]...
#
# CHAIN_PEM holds the certificates from the signer's issuer up to the root
# (the root included: peers build the chain from the signature alone). The
# signer's subject CN and the root's SHA-1 thumbprint must match the build
# settings OSTRA_SIGNER_CN and OSTRA_ROOT_THUMBPRINT of the peers. An
# executable that is already signed is refused. --extra-signer adds a
# further signer (peers refuse such files; tests use it).
set -euo pipefail

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
[ $# -ge 3 ] || usage
exe=$1 cert=$2 key=$3
shift 3
chain=
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --extra-signer)
      [ $# -ge 3 ] || usage
      extra+=(-signer "$2" -inkey "$3")
      shift 3
      ;;
    -*) usage ;;
    *)
      chain=$1
      shift
      ;;
  esac
done
for f in "$exe" "$cert" "$key" ${chain:+"$chain"}; do
  [ -f "$f" ] || { echo "sign-executable: $f: no such file" >&2; exit 1; }
done

magic='~Ostralink signature appended~'
if [ "$(tail -c $((${#magic} + 1)) "$exe" | head -c ${#magic})" = "$magic" ]; then
  echo "sign-executable: $exe is already signed" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl cms -sign -binary -md sha256 -in "$exe" -signer "$cert" -inkey "$key" \
  ${chain:+-certfile "$chain"} "${extra[@]}" -outform DER -out "$work/sig"

len=$(stat -c %s "$work/sig")
{
  cat "$work/sig"
  for shift_bits in 56 48 40 32 24 16 8 0; do
    printf "\\x$(printf %02x $(((len >> shift_bits) & 255)))"
  done
  printf '%s\n' "$magic"
} >>"$exe"
echo "signed $exe ($len-byte signature)"
