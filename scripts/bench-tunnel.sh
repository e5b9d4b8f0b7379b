#!/usr/bin/env bash
# Tunnel benchmark, one command: throughput both ways of the client's tunnel
# through the development relay over TLS to a local sink/source, against a
# baseline TLS tunnel over the same path (stunnel4 as client and server);
# client CPU seconds per GiB (also against the baseline's client); resident
# memory per open idle tunnel (1,000 tunnels, and the baseline's per connection).
#
#   scripts/bench-tunnel.sh            # 256 MiB each way, build dir "build"
#   BENCH_MIB=1024 OSTRA_BENCH_BUILD=build-x scripts/bench-tunnel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSTRA_BENCH_BUILD:-build}
mib=${BENCH_MIB:-256}
idle=${BENCH_IDLE:-1000}

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target devrelay tunnel_bench tunnel_target >/dev/null

. scripts/lib/procs.sh
procs_init
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

"$build/bench/tunnel/tunnel_target" >"$work/target.out" &
pids+=($!)
target=$(wait_line "$work/target.out" "listening on" | awk '{print $NF}')

"$build/tools/devrelay/devrelay" --quiet --fixed-target "$target" --ca-out "$work/ca.pem" >"$work/relay.out" &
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
echo "tunnel benchmark: $mib MiB each way; relay $relay; stunnel client :$cport -> server :$sport; target $target"
printf '%-6s %14s %14s %8s %16s %16s %8s\n' dir "tunnel MiB/s" "stunnel MiB/s" ratio "tunnel CPU s/GiB" "stunnel CPU s/GiB" ratio
for dir in up down; do
  t=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tunnel --relay "$relay" --ca "$work/ca.pem" --mib "$mib" --dir "$dir")
  c0=$(cpu_ticks "$stunnel_client")
  s=$(timeout 600 "$build/bench/tunnel/tunnel_bench" tcp --addr "127.0.0.1:$cport" --mib "$mib" --dir "$dir")
  c1=$(cpu_ticks "$stunnel_client")
  t_rate=$(field mib_per_s "$t")
  s_rate=$(field mib_per_s "$s")
  t_cpu=$(awk -v c="$(field cpu_s "$t")" -v m="$mib" 'BEGIN {printf "%.3f", c * 1024 / m}')
  s_cpu=$(awk -v d="$((c1 - c0))" -v hz="$hz" -v m="$mib" 'BEGIN {printf "%.3f", d / hz * 1024 / m}')
  printf '%-6s %14s %14s %8s %16s %16s %8s\n' "$dir" "$t_rate" "$s_rate" \
    "$(awk -v a="$t_rate" -v b="$s_rate" 'BEGIN {printf "%.2f", a / b}')" "$t_cpu" "$s_cpu" \
    "$(awk -v a="$t_cpu" -v b="$s_cpu" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}')"
done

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
