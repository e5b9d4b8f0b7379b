# Shell helpers of the scripts that start local processes (sourced, not run):
# a work directory and background processes removed on exit, free loopback
# ports, and waiting for a process to announce itself.
#
#   . "$(dirname "$0")/lib/procs.sh"
#   procs_init /tmp/name-XXXXXX     # sets $work and the exit trap
#   some-server >"$work/s.out" & pids+=($!)

# procs_init [TEMPLATE]: makes $work, and on exit kills every pid in $pids and removes $work.
procs_init() {
  work=$(mktemp -d ${1:+"$1"})
  pids=()
  trap procs_cleanup EXIT
}
procs_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
# free_port: prints a TCP port on 127.0.0.1 that is free right now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_line FILE PATTERN: waits (at most 10 s) for a line and prints it.
wait_line() {
  for _ in $(seq 100); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): timed out waiting for '$2' in $1" >&2
  return 1
}
