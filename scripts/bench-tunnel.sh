#!/usr/bin/env bash
# Tunnel benchmark, one command: throughput both ways of the client's tunnel
# through the development relay over TLS to a local sink/source, against a
# baseline TLS tunnel over the same path (stunnel4 as client and server);
# client CPU seconds per GiB (also against the baseline's client). Three rows
# per direction: the tunnel library driven in-process ("library"), the
# ostralink executable in SSH mode, its standard input and output being the
# stream ("ssh-mode"; a private HOME, the relay approves the login at once and
# a curl stand-in plays the browser), the same with a regular file as its
# standard input ("ssh-file": `ostralink ... < file`, output still a pipe), and a bare TLS forwarder with the
# client's TLS settings through the baseline's server ("tls-floor": what any
# client on this path costs at least, the yardstick for the CPU ratio). Then
# many tunnels in one process moving data at the same moment (per-tunnel
# rates, fairness, threads, CPU), and
# resident memory per open idle tunnel (and the baseline's per connection).
#
#   scripts/bench-tunnel.sh            # 256 MiB each way (median of 5 runs), 1,000 active tunnels of 1 MiB, 1,000 idle,
#                                      # 10,000 idle trusting the system store (BENCH_IDLE_MANY)
#   BENCH_MIB=1024 OSTRA_BENCH_BUILD=build-x scripts/bench-tunnel.sh
#   BENCH_REPEAT=1 BENCH_ACTIVE=200 BENCH_ACTIVE_KIB=4096 BENCH_IDLE=100 scripts/bench-tunnel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSTRA_BENCH_BUILD:-build}
mib=${BENCH_MIB:-256}
idle=${BENCH_IDLE:-1000}
idle_many=${BENCH_IDLE_MANY:-10000}
repeat=${BENCH_REPEAT:-5}
active=${BENCH_ACTIVE:-1000}
active_kib=${BENCH_ACTIVE_KIB:-1024}

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target devrelay tunnel_bench tunnel_target ostralink >/dev/null

. scripts/lib/procs.sh
procs_init
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# field KEY LINE: the value of KEY in a line of "key=value" words.
field() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" <<<"$2"; }

"$build/bench/tunnel/tunnel_target" >"$work/target.out" &
pids+=($!)
target=$(wait_line "$work/target.out" "listening on" | awk '{print $NF}')

# Unknown session ids go to the target (the library's tunnels); SSH mode asks
# for a session to the target after a login the relay approves at once.
"$build/tools/devrelay/devrelay" --quiet --fixed-target "$target" --auto-approve --allow "$target" \
  --ca-out "$work/ca.pem" >"$work/relay.out" &
pids+=($!)
relay=$(wait_line "$work/relay.out" "listening on" | awk '{print $NF}')

# The baseline: stunnel client -> stunnel server -> the same target, both on loopback.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/st.key" -out "$work/st.pem" 2>/dev/null
sport=$(free_port)
cport=$(free_port)
cat >"$work/server.conf" <<CONF
foreground = yes
pid =
debug = 3
[srv]
accept = 127.0.0.1:$sport
connect = $target
cert = $work/st.pem
key = $work/st.key
CONF
cat >"$work/client.conf" <<CONF
foreground = yes
pid =
debug = 3
client = yes
[cli]
accept = 127.0.0.1:$cport
connect = 127.0.0.1:$sport
verifyChain = yes
CAfile = $work/st.pem
checkIP = 127.0.0.1
CONF
stunnel4 "$work/server.conf" 2>"$work/server.log" &
pids+=($!)
stunnel4 "$work/client.conf" 2>"$work/client.log" &
stunnel_client=$!
pids+=($stunnel_client)
for port in "$sport" "$cport"; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
done

hz=$(getconf CLK_TCK)
mkdir -p "$work/ssh-home"
echo "tunnel benchmark: $mib MiB each way; relay $relay; stunnel client :$cport -> server :$sport; target $target"
fmt='%-5s %-9s %10s %14s %7s %10s %18s %7s\n'
echo "(each figure the median of $repeat runs; the clients take turns, so load from elsewhere falls on all;"
echo " tls-floor: a bare TLS forwarder with this client's TLS settings to stunnel4's server, the least CPU any"
echo " client on this path spends with OpenSSL)"
printf "$fmt" dir client "MiB/s" "stunnel MiB/s" ratio "CPU s/GiB" "stunnel CPU s/GiB" ratio
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
per_gib() { awk -v c="$1" -v m="$mib" 'BEGIN {printf "%.3f", c * 1024 / m}'; }
for dir in up down; do
  s_rates=() s_cpus=() lib_rates=() lib_cpus=() ssh_rates=() ssh_cpus=() floor_rates=() floor_cpus=()
  file_rates=() file_cpus=()
  for _ in $(seq "$repeat"); do
    c0=$(cpu_ticks "$stunnel_client")
    s=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tcp --addr "127.0.0.1:$cport" --mib "$mib" --dir "$dir")
    c1=$(cpu_ticks "$stunnel_client")
    s_rates+=("$(field mib_per_s "$s")")
    s_cpus+=("$(per_gib "$(awk -v d="$((c1 - c0))" -v hz="$hz" 'BEGIN {print d / hz}')")")
    t=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tunnel --relay "$relay" --ca "$work/ca.pem" --mib "$mib" --dir "$dir")
    lib_rates+=("$(field mib_per_s "$t")")
    lib_cpus+=("$(per_gib "$(field cpu_s "$t")")")
    t=$(timeout 600 "$build/bench/tunnel/tunnel_bench" ssh-mode --ostralink "$build/cmd/ostralink/ostralink" \
      --relay "$relay" --ca "$work/ca.pem" --host "$target" --home "$work/ssh-home" --mib "$mib" --dir "$dir")
    ssh_rates+=("$(field mib_per_s "$t")")
    ssh_cpus+=("$(per_gib "$(field cpu_s "$t")")")
    t=$(timeout 600 "$build/bench/tunnel/tunnel_bench" ssh-mode --ostralink "$build/cmd/ostralink/ostralink" \
      --relay "$relay" --ca "$work/ca.pem" --host "$target" --home "$work/ssh-home" --mib "$mib" --dir "$dir" \
      --stdin-file "$work/ssh-stdin")
    file_rates+=("$(field mib_per_s "$t")")
    file_cpus+=("$(per_gib "$(field cpu_s "$t")")")
    t=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tls-floor --addr "127.0.0.1:$sport" --ca "$work/st.pem" \
      --mib "$mib" --dir "$dir")
    floor_rates+=("$(field mib_per_s "$t")")
    floor_cpus+=("$(per_gib "$(field cpu_s "$t")")")
  done
  s_rate=$(median "${s_rates[@]}")
  s_cpu=$(median "${s_cpus[@]}")
  for row in library ssh-mode ssh-file tls-floor; do
    case $row in
      library) t_rate=$(median "${lib_rates[@]}") t_cpu=$(median "${lib_cpus[@]}") ;;
      ssh-mode) t_rate=$(median "${ssh_rates[@]}") t_cpu=$(median "${ssh_cpus[@]}") ;;
      ssh-file) t_rate=$(median "${file_rates[@]}") t_cpu=$(median "${file_cpus[@]}") ;;
      tls-floor) t_rate=$(median "${floor_rates[@]}") t_cpu=$(median "${floor_cpus[@]}") ;;
    esac
    printf "$fmt" "$dir" "$row" "$t_rate" "$s_rate" "$(ratio "$t_rate" "$s_rate")" "$t_cpu" "$s_cpu" "$(ratio "$t_cpu" "$s_cpu")"
  done
done

# Many tunnels at once, through relays of their own (one per 4,000 tunnels,
# for their descriptors), stopped afterwards; then many idle ones through them.
relays=()
active_pids=()
most=$((active > idle_many ? active : idle_many))
for _ in $(seq $(((most + 3999) / 4000))); do
  n=${#relays[@]}
  "$build/tools/devrelay/devrelay" --quiet --fixed-target "$target" --ca-out "$work/active-ca$n.pem" \
    >"$work/active-relay$n.out" &
  active_pids+=($!)
  pids+=($!)
  relays+=("$(wait_line "$work/active-relay$n.out" "listening on" | awk '{print $NF}')")
done
cat "$work"/active-ca*.pem >"$work/active-ca.pem"
echo "active: $active tunnels in one process, $active_kib KiB each, all starting at once (goal: slowest >= 0.5 x mean)"
echo "(threads: peak in the process; engine: less one thread blocked in Start per tunnel and the driver)"
afmt='%-5s %11s %10s %10s %12s %8s %7s %7s %9s %7s\n'
printf "$afmt" dir "total MiB/s" "mean MiB/s" "min MiB/s" "slowest/mean" threads engine "CPU s" "CPU s/GiB" "dial s"
for dir in up down; do
  # A run that fails or runs out of time still prints its figures (and why on standard error).
  m=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tunnel-many --relay "$(IFS=,; echo "${relays[*]}")" \
    --ca "$work/active-ca.pem" --count "$active" --kib-each "$active_kib" --dir "$dir") ||
    echo "active $dir: FAILED ($(field finished "$m") of $active transfers finished)"
  printf "$afmt" "$dir" "$(field total_mib_per_s "$m")" \
    "$(field mean_mib_per_s "$m")" "$(field min_mib_per_s "$m")" "$(field slowest_to_mean "$m")" \
    "$(field threads_peak "$m")" "$(field engine_threads_peak "$m")" "$(field cpu_s "$m")" \
    "$(field cpu_s_per_gib "$m")" "$(field dial_s "$m")"
done

# Many idle tunnels in one process through the same relays, trusting the
# system's store (with the relays' CA added to it), as a real user's would.
cat /etc/ssl/certs/ca-certificates.crt "$work/active-ca.pem" >"$work/system-and-dev.pem"
m=$(SSL_CERT_FILE="$work/system-and-dev.pem" timeout 600 "$build/bench/tunnel/tunnel_bench" tunnel-idle \
  --relay "$(IFS=,; echo "${relays[*]}")" --count "$idle_many" --system-roots 1) ||
  echo "idle-many: FAILED"
echo "idle, system trust store: $(field count "$m") tunnels in one process (of $idle_many asked; descriptor limit" \
  "$(field fd_limit "$m")): $(field kib_per_tunnel "$m") KiB resident per tunnel, $(field threads "$m") threads in the" \
  "process (goal: under 32 KiB, no thread per tunnel)"
kill "${active_pids[@]}" 2>/dev/null || true

i=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tunnel-idle --relay "$relay" --ca "$work/ca.pem" --count "$idle")
r0=$(rss_kib "$stunnel_client")
timeout 600 "$build/bench/tunnel/tunnel_bench" tcp-idle --addr "127.0.0.1:$cport" --count "$idle" \
  --hold-file "$work/hold" &
holder=$!
for _ in $(seq 600); do [ -f "$work/hold" ] && break; sleep 0.1; done
sleep 2
r1=$(rss_kib "$stunnel_client")
rm -f "$work/hold"
wait "$holder"
s_idle=$(awk -v a="$r0" -v b="$r1" -v n="$idle" 'BEGIN {printf "%.1f", (b - a) / n}')
t_idle=$(field kib_per_tunnel "$i")
echo "idle: $idle tunnels: $t_idle KiB resident per tunnel (client process); stunnel client: $s_idle KiB per connection;" \
  "ratio $(awk -v a="$t_idle" -v b="$s_idle" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}')"
