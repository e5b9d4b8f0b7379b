#!/usr/bin/env bash
# The demo's transparent part: any program of a user reaches an internal
# address with no proxy settings, after one browser sign-in per user.
#
#   sudo scripts/demo/transparent.sh [BUILD_DIR]     # BUILD_DIR: default build
#
# In a network namespace of its own it runs two internal services, the
# development relay and broker (tools/devrelay, tools/devbroker), the real
# `ostralink -tun` and one `ostralink -tcp` each for root and for the account
# nobody. Headless Chromium registers the broker through the proxy's
# confirmation page and signs in to the relay when a proxy opens it; then
# curl and bash, which know nothing of ostralink, reach the internal
# addresses, and a download survives the relay cutting its connection.
#
# Exit status: 0 when every step worked; 1 when one failed (it says which,
# and copies the logs to the artifacts folder); 77 when this machine cannot
# run it (not root, no /dev/net/tun, no network namespaces): it says why.
# Screenshots go to $OSTRA_DEMO_ARTIFACTS (default BUILD_DIR/demo).
set -euo pipefail

# Addresses and ports. The namespace is the demo's own, so fixed ports
# cannot collide with anything of the machine.
readonly WEB_ADDR=100.64.0.2 WEB_PORT=80 WEB_LOCAL=127.0.0.1:8080
readonly UPPER_ADDR=100.64.0.3 UPPER_PORT=7 UPPER_LOCAL=127.0.0.1:7007
readonly RELAY=127.0.0.1:8443 BROKER=127.0.0.1:9443
readonly BROKER_URL=https://$BROKER
readonly NOBODY_UID=65534
readonly DROP_EVERY=$((4 << 20)) DOWNLOAD_MIB=16

heading() { printf '\n\033[1m== %s\033[0m \033[2m(%d s)\033[0m\n' "$*" "$SECONDS"; }
say() { printf '   %s\n' "$*"; }
# typed shows a command as the user types it.
typed() { printf '   \033[36m$ %s\033[0m\n' "$1"; }
real() { printf '   \033[2mon a real machine: %s\033[0m\n' "$*"; }
indent() { sed 's/^/     | /'; }

# ---- Outside the namespace: can this machine run it? ----

skip() {
  printf '\n\033[1m== Transparent mode: skipped\033[0m\n   %s\n' "$*"
  exit 77
}

outside() {
  local src build artifacts
  src=$(cd "$(dirname "$0")/../.." && pwd)
  build=$(cd "${1:-$src/build}" && pwd)
  artifacts=${OSTRA_DEMO_ARTIFACTS:-$build/demo}
  [ "$(id -u)" = 0 ] || skip "It needs root: it creates a network namespace and the TUN interface. Run it with sudo (sudo make demo)."
  [ -c /dev/net/tun ] || skip "/dev/net/tun is missing, so no TUN interface can be made (modprobe tun, or a container started with the device)."
  for f in "$build/cmd/ostralink/ostralink" "$build/tools/devrelay/devrelay" "$build/tools/devbroker/devbroker"; do
    [ -x "$f" ] || { echo "transparent demo: $f is missing: build first (make build)" >&2; exit 1; }
  done
  for f in /usr/bin/chromium "$src/tests/browser/node_modules/playwright-core" /usr/bin/setpriv /usr/bin/curl; do
    [ -e "$f" ] || { echo "transparent demo: $f is missing: install with scripts/install-deps.sh" >&2; exit 1; }
  done
  # A named namespace: it stays until removed below, so the check for
  # processes left in it cannot meet another namespace that took its place.
  netns=ostralink-demo-$$
  local err
  err=$(ip netns add "$netns" 2>&1) || skip "No network namespace can be made here: ip netns add: $err"
  work=""
  trap outside_cleanup EXIT
  work=$(mktemp -d /tmp/ostralink-transparent-XXXXXX)
  mkdir -p "$artifacts"
  chmod 755 "$work"  # nobody's folder is inside
  local status=0
  ip netns exec "$netns" "$BASH" "$0" --inside "$src" "$build" "$work" "$artifacts" "$netns" || status=$?
  local left=""
  for _ in $(seq 50); do
    left=$(ip netns pids "$netns" | tr '\n' ' ')
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "FAILED: processes still in the demo's namespace $netns: $left" >&2
    status=1
  fi
  ip netns delete "$netns" || { echo "FAILED: cannot remove the namespace $netns" >&2; exit 1; }
  [ "$status" = 0 ] && say "namespace $netns removed, no process was left in it"
  exit "$status"
}

# outside_cleanup: the namespace (unless removed already) and the work folder
# go on every way out; the exit status stays.
outside_cleanup() {
  local status=$?
  set +e
  ip netns delete "$netns" 2>/dev/null
  [ -z "$work" ] || rm -rf "$work"
  exit "$status"
}

# ---- Inside the namespace ----

names=() pids=() exited=()
step="starting"
failed=""

# fail REASON: the current step failed; the exit trap stops everything.
fail() {
  failed="$*"
  exit 1
}

# start NAME COMMAND...: runs COMMAND in the background, output to $work/NAME.out.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  names+=("$name")
  pids+=($!)
}

# alive PID: the process runs (a zombie not yet waited for does not count).
# Reads /proc with builtins only: it is called on every poll.
alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# check_running: fails the step when a process the demo started has ended.
check_running() {
  local i status
  for i in "${!pids[@]}"; do
    alive "${pids[i]}" && continue
    status=0
    wait "${pids[i]}" 2>/dev/null || status=$?
    exited[i]=$status
    fail "${names[i]} (pid ${pids[i]}) ended unexpectedly with status $status: $(tail -n 3 "$work/${names[i]}.out" | tr '\n' ' ')"
  done
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds, while
# everything the demo started still runs.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@" 2>/dev/null; do
    check_running
    [ "$SECONDS" -lt "$end" ] || fail "timed out after ${limit}s waiting for $what"
    sleep 0.1
  done
}

# count DIR TEXT: how many lines of the files in DIR hold TEXT.
count() { cat "$1"/* 2>/dev/null | grep -cF -- "$2" || true; }
has_count() { [ "$(count "$1" "$2")" -ge "$3" ]; }
relay_status() {
  curl -sS --max-time 10 --cacert "$work/relay-ca.pem" "https://$RELAY/_devrelay/status" |
    python3 -c "import json, sys; print(json.load(sys.stdin)['$1'])"
}

# stop_all: stops what the demo started, newest first (SIGTERM, then SIGKILL
# after 10 s), then any process its proxies left in the namespace (a browser).
# An ostralink process must end with status 0 on SIGTERM.
stop_all() {
  local i pid status p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if [ -n "${exited[i]:-}" ]; then
      say "${names[i]} (pid $pid) had already ended, status ${exited[i]}"
      continue
    fi
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      say "stopped ${names[i]} (pid $pid): did not end on SIGTERM within 10 s, killed"
      [[ ${names[i]} == ostralink* ]] && [ -z "$failed" ] && failed="${names[i]} did not end on SIGTERM"
    fi
    status=0
    wait "$pid" 2>/dev/null || status=$?
    say "stopped ${names[i]} (pid $pid), exit status $status"
    if [[ ${names[i]} == ostralink* ]] && [ "$status" != 0 ] && [ -z "$failed" ]; then
      failed="${names[i]} ended with status $status on SIGTERM (want 0)"
    fi
  done
  local comm
  for p in $(ip netns pids "$netns"); do
    [ "$p" = "$$" ] && continue
    comm=$(cat "/proc/$p/comm" 2>/dev/null) || continue  # gone meanwhile
    kill -KILL "$p" 2>/dev/null && say "stopped a leftover process $p ($comm)"
  done
  return 0
}

on_exit() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [ "$status" != 0 ] && [ -z "$failed" ] && failed="a command failed (exit status $status)"
  heading "Stopping everything the demo started"
  stop_all
  if [ -n "$failed" ]; then
    printf '\n\033[1;31mFAILED\033[0m in step "%s": %s\n' "$step" "$failed" >&2
    local logs=$artifacts/logs
    rm -rf "$logs"
    mkdir -p "$logs"
    cp -r "$work"/*.out "$work"/tun-logs "$logs"/ 2>/dev/null
    cp -r "$work"/root/logs "$logs"/root-logs 2>/dev/null
    cp -r "$work"/nobody/logs "$logs"/nobody-logs 2>/dev/null
    for f in "$work"/*.out; do
      printf -- '--- last lines of %s\n' "$(basename "$f")" >&2
      tail -n 5 "$f" >&2
    done
    echo "All logs: $logs" >&2
    exit 1
  fi
  exit 0
}

inside() {
  src=$1 build=$2 work=$3 artifacts=$4 netns=$5
  bin=$build/cmd/ostralink/ostralink
  trap on_exit EXIT
  trap 'failed="interrupted"; exit 130' INT TERM
  ip link set lo up
  export OSTRA_PLAYWRIGHT_DIR=$src/tests/browser/node_modules/playwright-core
  export OSTRALINK_RUNTIME_DIR=$work/run SSL_CERT_FILE=$work/trust.pem
  mkdir -m 755 "$work/run"
  local t0=$SECONDS

  heading "Transparent mode: any program reaches an internal address"
  say "Everything below runs in a network namespace of its own ($netns),"
  say "so this machine's network is left alone. Two users take part: root and nobody."

  step="internal services"
  heading "1. Two internal services, behind the relay"
  mkdir "$work/www"
  printf 'Hello from the internal web server at %s.\nYou reached it with no proxy settings.\n' "$WEB_ADDR" >"$work/www/index.txt"
  head -c $((DOWNLOAD_MIB << 20)) /dev/urandom >"$work/www/random.bin"
  start services python3 "$src/scripts/demo/services.py" "${WEB_LOCAL#*:}" "${UPPER_LOCAL#*:}" "$work/www"
  wait_until 10 "the services to listen" grep -q "services ready" "$work/services.out"
  say "web server        $WEB_LOCAL, known inside the network as http://$WEB_ADDR/"
  say "upper-case lines  $UPPER_LOCAL, known as $UPPER_ADDR port $UPPER_PORT"

  step="relay and broker"
  heading "2. The relay and the address broker"
  start relay "$build/tools/devrelay/devrelay" --listen "$RELAY" --ca-out "$work/relay-ca.pem" \
    --drop-every "$DROP_EVERY" --allow "$WEB_ADDR:$WEB_PORT=$WEB_LOCAL" --allow "$UPPER_ADDR:$UPPER_PORT=$UPPER_LOCAL"
  start broker "$build/tools/devbroker/devbroker" --listen "$BROKER" --ca-out "$work/broker-ca.pem" \
    --route "$WEB_ADDR/32=$RELAY" --route "$UPPER_ADDR/32=$RELAY"
  wait_until 10 "the relay to listen" grep -q "devrelay listening on" "$work/relay.out"
  wait_until 10 "the broker to listen" grep -q "devbroker listening on" "$work/broker.out"
  cat "$work/relay-ca.pem" "$work/broker-ca.pem" >"$work/trust.pem"
  chmod 644 "$work/trust.pem"
  say "relay   https://$RELAY  (tools/devrelay; it cuts every tunnel connection after $((DROP_EVERY >> 20)) MiB, as a bad network would)"
  say "broker  $BROKER_URL  (tools/devbroker: $WEB_ADDR and $UPPER_ADDR are served by that relay)"

  step="TUN service"
  heading "3. The TUN service (root, once per machine)"
  typed "ostralink -tun      # as root"
  start ostralink-tun "$bin" -tun -logDir "$work/tun-logs"
  wait_until 20 "the TUN service's endpoint $work/run/adhoc.sock" test -S "$work/run/adhoc.sock"
  ip -brief address show dev oltun | indent
  real "sudo systemctl enable --now oltun.service"

  step="TCP proxies"
  heading "4. Each user's TCP proxy, with its own data folder"
  local user
  for user in root nobody; do
    mkdir -m 700 "$work/$user"
    mkdir "$work/$user/appdata"
    : >"$work/$user/logins"
    # The browser this user's proxy opens for a relay sign-in.
    printf '#!/bin/sh\nexec timeout 90 node %q "$1" %q %q\n' "$src/scripts/demo/login.cjs" "$work/$user/logins" \
      "$work/$user/relay-sign-in.png" >"$work/$user/browser.sh"
    chmod 755 "$work/$user/browser.sh"
  done
  chown -R "$NOBODY_UID:$NOBODY_UID" "$work/nobody"
  mapfile -d '' as_root < <(user_prefix root)
  mapfile -d '' as_nobody < <(user_prefix nobody)
  typed "ostralink -tcp      # as root"
  start ostralink-tcp-root "${as_root[@]}" "$bin" -tcp -browser "$work/root/browser.sh" -logDir "$work/root/logs"
  wait_until 20 "root's proxy to reach the TUN service" has_count "$work/tun-logs" "Got an RPC connection" 1
  # root's proxy takes the first page port, 54100, before nobody's starts.
  wait_until 20 "root's registration page on port 54100" curl -fsS --max-time 2 -o /dev/null http://127.0.0.1:54100/status
  typed "ostralink -tcp      # as nobody"
  start ostralink-tcp-nobody "${as_nobody[@]}" "$bin" -tcp -browser "$work/nobody/browser.sh" -logDir "$work/nobody/logs"
  wait_until 20 "nobody's proxy to reach the TUN service" has_count "$work/tun-logs" "Got an RPC connection" 2
  say "two TCP proxies: root's (pid $(pid_of ostralink-tcp-root)) and nobody's (pid $(pid_of ostralink-tcp-nobody))"
  real "systemctl --user enable --now oltcp.service      (each user, once)"

  step="registration in the browser"
  heading "5. root registers the broker in the browser"
  cat >"$work/root/relay-registration.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>Your relay: use OstraLink on this machine</title></head>
<body style="font-family: sans-serif; margin: 3em">
<h1>Use OstraLink on this machine</h1>
<p>Your relay asks the OstraLink on this machine to use the address broker <b>$BROKER_URL</b>.</p>
<form method="post" action="http://127.0.0.1:54100/confirm_registration">
<input type="hidden" name="kvr" value="$BROKER_URL">
<button type="submit">Register this machine</button>
</form></body></html>
HTML
  say "headless Chromium opens the relay's registration link and presses \"Register this machine\";"
  say "the proxy's page asks, Chromium presses Confirm:"
  local shot=$artifacts/registration-confirmation.png
  rm -f "$shot"
  timeout 90 node "$src/scripts/demo/register.cjs" "file://$work/root/relay-registration.html" "$shot" 2>&1 | indent ||
    fail "the registration in the browser failed (see above)"
  [ -s "$shot" ] || fail "no screenshot of the confirmation page at $shot"
  say "screenshot of the confirmation page: $shot"
  real "your relay's page sends you to http://127.0.0.1:54100/confirm_registration; or: ostralink -reg <broker>"
  typed "ostralink -getReg      # as root"
  local reg
  reg=$(as_user root "$bin" -getReg 2>&1) || fail "ostralink -getReg: $reg"
  printf '%s\n' "$reg" | indent
  [ "$(printf '%s\n' "$reg" | head -n 1)" = "Current registration: \"$BROKER_URL\"" ] ||
    fail "root's proxy did not take the registration"

  step="registration from the command line"
  heading "6. nobody registers from the command line instead"
  typed "ostralink -reg $BROKER_URL      # as nobody"
  reg=$(as_user nobody "$bin" -reg "$BROKER_URL" 2>&1) || fail "ostralink -reg as nobody: $reg"
  printf '%s\n' "$reg" | indent

  step="root's first connection"
  heading "7. root: curl reaches the internal web server"
  reach root "curl http://$WEB_ADDR/" curl -sS --max-time 60 "http://$WEB_ADDR/"
  expect_output "$(cat "$work/www/index.txt")"
  step="root's second connection"
  say "again: the proxy reuses the sign-in, no browser opens"
  reach root "curl http://$WEB_ADDR/" curl -sS --max-time 60 "http://$WEB_ADDR/"
  expect_output "$(cat "$work/www/index.txt")"

  step="nobody's connections"
  heading "8. nobody: any program, through nobody's own proxy"
  say "(run here with bash's /dev/tcp, which needs no netcat)"
  reach nobody "printf 'hello from nobody\\n' | nc $UPPER_ADDR $UPPER_PORT" \
    timeout 60 bash -c 'exec 3<>"/dev/tcp/$1/$2" && printf "hello from nobody\n" >&3 && head -n 1 <&3' _ \
    "$UPPER_ADDR" "$UPPER_PORT"
  expect_output "HELLO FROM NOBODY"
  reach nobody "curl http://$WEB_ADDR/" curl -sS --max-time 60 "http://$WEB_ADDR/"
  expect_output "$(cat "$work/www/index.txt")"

  step="one sign-in per user"
  heading "9. One browser sign-in per user"
  local logins
  for user in root nobody; do
    # The browser reports a moment after the proxy has taken the sign-in.
    wait_until 30 "$user's browser to report its sign-in" test -s "$work/$user/logins"
    logins=$(wc -l <"$work/$user/logins")
    say "$user's browser opened $logins time(s): $(paste -sd, "$work/$user/logins")"
    [ "$logins" = 1 ] && [ "$(cat "$work/$user/logins")" = ok ] || fail "$user signed in $logins times, want once and ok"
  done
  cp "$work/root/relay-sign-in.png" "$artifacts/relay-sign-in.png"
  say "screenshot of root's sign-in page: $artifacts/relay-sign-in.png"
  logins=$(relay_status logins) || fail "cannot read the relay's status"
  say "the relay counted $logins sign-ins"
  [ "$logins" = 2 ] || fail "the relay counted $logins sign-ins, want 2"

  step="download through relay drops"
  heading "10. The relay drops the connection in the middle of a download"
  local drops_before drops sent got
  drops_before=$(relay_status drops) || fail "cannot read the relay's status"
  typed "curl -o random.bin http://$WEB_ADDR/random.bin      # as root"
  as_user root curl -sS --max-time 60 -o "$work/root/random.bin" "http://$WEB_ADDR/random.bin" 2>&1 | indent ||
    fail "the download failed"
  drops=$(($(relay_status drops) - drops_before))
  sent=$(sha256sum <"$work/www/random.bin" | cut -c1-16)
  got=$(sha256sum <"$work/root/random.bin" | cut -c1-16)
  say "$DOWNLOAD_MIB MiB: the relay cut the tunnel $drops times; ostralink dialled again and resumed"
  say "sha256 at the server $sent, received $got: $([ "$sent" = "$got" ] && echo identical || echo DIFFERENT)"
  [ "$drops" -ge 1 ] || fail "the relay did not cut the connection"
  [ "$sent" = "$got" ] || fail "the download arrived changed ($(wc -c <"$work/root/random.bin") bytes)"

  step="stopping"
  say ""
  say "transparent part done in $((SECONDS - t0)) s"
}

# as_user USER COMMAND...: runs COMMAND as USER (root or nobody) with that
# user's own home, data folder and working folder. as_root and as_nobody are
# the same prefixes as arrays, for commands started in the background.
as_user() {
  local user=$1
  shift
  if [ "$user" = root ]; then "${as_root[@]}" "$@"; else "${as_nobody[@]}" "$@"; fi
}
user_prefix() {
  printf '%s\0' env -C "$work/$1" HOME="$work/$1" LOCALAPPDATA="$work/$1/appdata" XDG_DATA_HOME="$work/$1/appdata" \
    BROWSER=/bin/false
  [ "$1" = root ] || printf '%s\0' setpriv --reuid="$NOBODY_UID" --regid="$NOBODY_UID" --clear-groups --
}

pid_of() {
  local i
  for i in "${!names[@]}"; do
    if [ "${names[i]}" = "$1" ]; then echo "${pids[i]}"; fi
  done
}

# reach USER SHOWN COMMAND...: runs COMMAND as USER, shows its output,
# and names the proxy that carried the connection (the one whose log gained
# a new connection). The other user's proxy must have seen none.
reach() {
  local user=$1 shown=$2 other
  shift 2
  other=$([ "$user" = root ] && echo nobody || echo root)
  local mine_before theirs_before
  mine_before=$(count "$work/$user/logs" "found new connection in map")
  theirs_before=$(count "$work/$other/logs" "found new connection in map")
  typed "$shown      # as $user"
  output=$(as_user "$user" "$@" 2>&1) || { printf '%s\n' "$output" | indent; fail "$shown failed"; }
  printf '%s\n' "$output" | indent
  wait_until 10 "$user's proxy to log the connection" has_count "$work/$user/logs" "found new connection in map" \
    $((mine_before + 1))
  [ "$(count "$work/$other/logs" "found new connection in map")" = "$theirs_before" ] ||
    fail "$other's proxy carried $user's connection"
  local line
  line=$(grep -h "found new connection in map" "$work/$user/logs"/* | tail -n 1 | sed 's/.*found new connection in map, //')
  say "carried by $user's TCP proxy (pid $(pid_of "ostralink-tcp-$user")): $line; $other's proxy saw nothing"
}

expect_output() {
  [ "$output" = "$1" ] || fail "unexpected answer: want \"$1\""
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
else
  outside "$@"
fi
