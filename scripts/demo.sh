#!/usr/bin/env bash
# The demo: the development relay and a local TCP service on loopback, then
# ostralink in SSH mode carrying bytes to the service through the relay, with
# an unattended browser completing the relay's login; then, as root, the
# transparent part (scripts/demo/transparent.sh). OSTRA_DEMO_BUILD names the
# build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${OSTRA_DEMO_BUILD:-build}" && pwd)
bin=$build/cmd/ostralink/ostralink
relay_bin=$build/tools/devrelay/devrelay
. scripts/lib/procs.sh
procs_init /tmp/ostralink-demo-XXXXXX

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# A local TCP service: it answers every line with the line in upper case.
service_port=$(free_port)
python3 - "$service_port" <<'PY' &
import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(8)
def serve(c):
    with c, c.makefile("rb") as f:
        for line in f:
            c.sendall(line.upper())
        c.shutdown(socket.SHUT_WR)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null && break; sleep 0.1; done

start_relay() {
  "$relay_bin" --quiet --auto-approve --ca-out "$work/relay-ca.pem" --allow "127.0.0.1:$service_port" "$@" \
    >"$work/relay.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
  relay=$(sed -n 's/^devrelay listening on //p' "$work/relay.out")
}

# The unattended browser: follows the relay's login redirect to ostralink's
# callback and checks that the success page arrived. ostralink sends a
# browser's output nowhere, so each login's outcome goes to a file that
# check_logins reads after every run.
cat >"$work/browser.sh" <<SH
#!/bin/sh
if curl -sS -L --cacert "$work/relay-ca.pem" "\$1" 2>>"$work/browser-errors" |
    grep -q 'You have successfully authenticated!'; then
  echo ok >>"$work/browser-results"
else
  echo "failed: \$1" >>"$work/browser-results"
  exit 1
fi
SH
chmod +x "$work/browser.sh"
: >"$work/browser-results"
# check_logins <n>: exactly n logins so far, each ended on the success page.
check_logins() {
  for _ in $(seq 100); do [ "$(wc -l <"$work/browser-results")" -ge "$1" ] && break; sleep 0.1; done
  if [ "$(grep -c '^ok$' "$work/browser-results")" != "$1" ] || grep -q '^failed' "$work/browser-results"; then
    echo "the browser's login failed:" >&2
    cat "$work/browser-results" "$work/browser-errors" >&2 2>/dev/null || true
    exit 1
  fi
}
export LOCALAPPDATA=$work/appdata SSL_CERT_FILE=$work/relay-ca.pem

step "Development relay and a local TCP service (upper-cases each line)"
start_relay
echo "relay: https://$relay    service: 127.0.0.1:$service_port"

step "First run: the relay asks for a login; the browser completes it"
printf 'hello through the relay\nsecond line\n' |
  "$bin" -relay "$relay" -host "127.0.0.1:$service_port" -browser "$work/browser.sh"
check_logins 1

step "Second run: the stored cookies are reused, no browser opens"
printf 'no login needed this time\n' |
  "$bin" -relay "$relay" -host "127.0.0.1:$service_port" -browser "$work/browser.sh"
check_logins 1

step "A relay that drops the connection every 64 KiB: every byte still arrives, once and in order"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
start_relay --drop-every 65536
head -c 1048576 /dev/urandom | base64 -w 76 >"$work/payload.txt"
"$bin" -relay "$relay" -host "127.0.0.1:$service_port" -browser "$work/browser.sh" <"$work/payload.txt" >"$work/back.txt"
check_logins 2
want=$(tr 'a-z' 'A-Z' <"$work/payload.txt" | sha256sum | cut -c1-16)
got=$(sha256sum <"$work/back.txt" | cut -c1-16)
drops=$(curl -sS --cacert "$work/relay-ca.pem" "https://$relay/_devrelay/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["drops"])')
echo "sent $(wc -c <"$work/payload.txt") bytes, received $(wc -c <"$work/back.txt"); the relay dropped the connection $drops times"
echo "sha256 expected $want, received $got: $([ "$want" = "$got" ] && echo identical || echo DIFFERENT)"
[ "$want" = "$got" ]

step "Use it with SSH"
cat <<TXT
ostralink is an SSH ProxyCommand. With a real relay:

  ssh -o ProxyCommand='ostralink -relay relay.example.com -host %h:%p' user@internal-host

or in ~/.ssh/config:

  Host *.internal.example.com
      ProxyCommand $bin -relay relay.example.com -host %h:%p

The first connection opens your browser to sign in; later ones reuse the cookies.
TXT

# The transparent part runs in processes of its own, once the SSH part's are
# stopped; it says why when this machine cannot run it (status 77), which
# leaves the demo a success.
procs_cleanup
status=0
scripts/demo/transparent.sh "$build" || status=$?
[ "$status" = 77 ] && status=0
exit "$status"
