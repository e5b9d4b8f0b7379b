#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/seed-*)
# from valid examples: WebSocket frames and handshake answers, tunnel
# messages, broker API replies, key entries, cookies, store records and
# callback requests. Each target's input format is described at the top of
# its fuzzer. Existing seeds are replaced; kept crash inputs stay.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=corpus

# put <target> <name>: stores standard input as a seed.
put() {
  mkdir -p "$corpus/$1"
  cat >"$corpus/$1/seed-$2"
}
# byte <n>: one byte with value n.
byte() { printf "\\x$(printf %02x "$1")"; }
# frame <b0> <payload> [mask]: one WebSocket frame (payload from the argument).
frame() {
  local b0=$1 payload=$2 mask=${3:-}
  local n=${#payload} m=0
  [ -n "$mask" ] && m=128
  byte "$b0"
  if [ "$n" -le 125 ]; then
    byte $((m | n))
  else
    byte $((m | 126)); byte $((n >> 8)); byte $((n & 255))
  fi
  if [ -n "$mask" ]; then
    # Fixed key 01 02 03 04; the payload is XORed with it byte by byte.
    printf '\x01\x02\x03\x04'
    local i c
    for ((i = 0; i < n; i++)); do
      printf -v c '%d' "'${payload:i:1}"
      byte $((c ^ (i % 4 + 1)))
    done
  else
    printf '%s' "$payload"
  fi
}
# deflate <text>: raw deflate data (gzip without its header and trailer).
deflate() { printf '%s' "$1" | gzip -n -c | tail -c +11 | head -c -8; }
# rec <kind> <format>: one tunnel-fuzzer record; the payload is printf's output for format.
rec() {
  local n
  n=$(printf "$2" | wc -c)
  byte "$1"; byte $((n >> 8)); byte $((n & 255)); printf "$2"
}
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

rm -f "$corpus"/*/seed-*

# ---- wsframe: flags byte, then the server's frames ----
{ byte 0; frame 129 "hello"; frame 130 "binary"; frame 136 "$(printf '\x03\xe8')bye"; } | put wsframe text-binary-close
{ byte 0; frame 1 "Hel"; frame 137 "ping"; frame 128 "lo"; frame 138 "pong"; frame 136 ""; } | put wsframe fragmented-with-control
{ byte 0; frame 130 "masked payload" mask; frame 137 "p" mask; } | put wsframe masked
{ byte 1; byte 194; data=$(deflate "hello hello hello hello" | od -An -tx1 | tr -d ' \n'); n=$((${#data} / 2)); byte "$n"; printf "$(echo "$data" | sed 's/../\\x&/g')"; frame 129 "plain"; } | put wsframe compressed
{ byte 6; frame 130 "$(head -c 300 /dev/zero | tr '\0' 'x')"; frame 129 "small"; } | put wsframe long-small-buffer
{ byte 0x30; frame 130 "$(head -c 200 /dev/zero | tr '\0' 'y')"; frame 130 "abc"; } | put wsframe partial-read-limit
{ byte 0x40; frame 137 "stop"; frame 129 "after"; } | put wsframe ping-handler-error
{ byte 0; frame 136 "$(printf '\x0b\xb8')app"; } | put wsframe close-3000

# ---- wshandshake: flags byte, then the server's answer ----
ok=$'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}\r\n'
{ byte 0; printf '%s\r\n' "$ok"; } | put wshandshake ok
{ byte 1; printf '%sSec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\nSec-WebSocket-Protocol: x\r\n\r\n' "$ok"; } | put wshandshake compression
{ byte 2; printf '%sSec-WebSocket-Extensions: permessage-deflate\r\n\r\n' "$ok"; } | put wshandshake bad-compression
{ byte 0; printf '%s\r\n' "$ok"; frame 130 "after"; } | put wshandshake ok-then-frame
{ byte 0; printf 'HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nforbidden'; } | put wshandshake forbidden
{ byte 4; printf 'HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'; } | put wshandshake chunked
{ byte 0; printf 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: wrong\r\n\r\n'; } | put wshandshake wrong-accept
{ byte 0; printf 'HTTP/1.0 2x0 OK\r\n\r\n'; } | put wshandshake malformed-status

# ---- tunnel: flags, then records [kind][len16][payload] ----
# kinds: 0 binary, 1 ack-only, 2 text, 3 ping, 4 raw, 5 close, 6 fragmented binary, 7 next connection
{ byte 5; rec 0 '\x00\x00\x00\x0arelay data'; rec 1 '\xff\xff\xff\xff'; } | put tunnel ack-data-negative-ack
{ byte 1; rec 0 '\x00\x00\x00\x00first'; rec 7 ""; rec 0 '\x00\x00\x00\x0asecond'; } | put tunnel reconnect
{ byte 2; rec 3 "p"; rec 2 "text"; rec 6 '\x00\x00\x03\xe8fragmented'; rec 5 '\x03\xe8'; } | put tunnel control-and-fragments
{ byte 1; rec 1 '\x00\x00\x10\x00'; } | put tunnel over-acknowledgement
{ byte 12; rec 0 '\x00\x00\x00\x00x'; rec 1 '\xff\xff\xff\xff'; rec 7 ""; rec 1 '\xff\xff\xff\xff'; } | put tunnel repeated-negative-ack
{ byte 0; rec 4 '\x82\x02\x00'; } | put tunnel short-message

# ---- broker_models: model byte, then JSON ----
akey=OA1234567890ABCDEFGH
kid=0123abcd-0123-4567-89ab-ABCDEF012345
{ byte 0; printf '{"stat":"OK"}'; } | put broker_models integration-response
{ byte 1; printf '{"stat":"OK","akey":"%s","privateKey":"-----BEGIN PRIVATE KEY-----\\nMIIB\\n-----END PRIVATE KEY-----\\n","kid":"%s","expires":1700000000,"refreshToken":"a.b.c"}' "$akey" "$kid"; } | put broker_models register-response
{ byte 2; printf '{"stat":"OK","ip":"100.64.0.1"}'; } | put broker_models reserve-response
{ byte 3; printf '{"stat":"OK","hostname":"relay.example.com","akey":"%s"}' "$akey"; } | put broker_models route-response
{ byte 4; printf '{"publicKey":"-----BEGIN PUBLIC KEY-----\\nMFkw\\n-----END PUBLIC KEY-----\\n","akeyMember":true}'; } | put broker_models wellknown-response
{ byte 5; printf '{"akey":"%s","ikey":"DI1234567890ABCDEFGH","skey":"%s"}' "$akey" "$(head -c 40 /dev/zero | tr '\0' s)"; } | put broker_models integration-request
{ byte 8; printf '{"akey":"%s","jwt":"eyJhbGciOiJSUzI1NiJ9.e30.c2ln"}' "$akey"; } | put broker_models token
{ byte 9; printf '{"ip":"100.64.0.1","tokens":[]}'; } | put broker_models route-request
{ byte 2; printf 'null'; } | put broker_models null
# Nesting past the decoder's limit, at the top and inside a field, and
# brackets that only look deep because they sit in a string.
deep() { head -c "$1" /dev/zero | tr '\0' "$2"; }
{ byte 3; deep 1200 '['; deep 1200 ']'; } | put broker_models deep-array
{ byte 3; printf '{"stat":"OK","hostname":'; for _ in $(seq 1100); do printf '{"a":'; done; printf 1; deep 1100 '}'; printf '}'; } | put broker_models deep-object-field
{ byte 3; printf '{"stat":"OK","hostname":"%s"}' "$(deep 1500 '[')"; } | put broker_models brackets-in-string

# ---- broker_url: parser byte, then text ----
printf '\x00ab://broker.example.com' | put broker_url broker-remote
printf '\x00https://broker.example.com:8443/x' | put broker_url broker-local
printf '\x00broker.example.com' | put broker_url broker-bare
printf '\x01https://user@relay.example.com:8443/path?x=1#frag' | put broker_url relay-url
printf '\x01https://[::1]:443/' | put broker_url relay-url-v6
printf '\x01mailto:someone' | put broker_url relay-url-opaque
printf '\x02relay.example.com:22' | put broker_url split
printf '\x02[fe80::1%%eth0]:443' | put broker_url split-v6
printf '\x032006-01-02T15:04:05.123456789+07:00' | put broker_url rfc3339
printf '\x032024-02-29T23:59:59Z' | put broker_url rfc3339-utc

# ---- relay_proxy: the relay address ----
printf 'relay.example.com' | put relay_proxy bare
printf 'relay.example.com:443' | put relay_proxy bare-port
printf 'https://relay.example.com:443/' | put relay_proxy https-443
printf 'https://[::1]:443' | put relay_proxy v6
printf 'http://relay.example.com' | put relay_proxy http

# ---- broker_keys: mode byte; even: akey NUL pem NUL kid NUL exp NUL token; odd: token payload ----
now=1700000000
day=86400
claims=$(printf '{"aud":"%s","exp":%d,"nbf":%d,"iat":%d}' "$akey" $((now + 32 * day)) $((now + 29 * day)) $now)
token="$(printf '{"alg":"RS256"}' | b64url).$(printf '%s' "$claims" | b64url).$(printf sig | b64url)"
pem=$(openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null)
{ byte 0; printf '%s\0%s\0%s\0%d\0%s' "$akey" "$pem" "$kid" $((now + 90 * day)) "$token"; } | put broker_keys valid-entry
{ byte 0; printf '%s\0%s\0%s\0%d\0%s' "XX12" "junk" "nokid" 0 "a.b"; } | put broker_keys bad-entry
{ byte 1; printf '%s' "$claims"; } | put broker_keys claims
{ byte 1; printf '{"aud":"%s","exp":1e3,"nbf":null,"extra":1}' "$akey"; } | put broker_keys odd-claims

# ---- cookies: mode byte; even: stored text; odd: Set-Cookie lines ----
printf '\x00session=abc; token="a b,c"; empty=; =skip; novalue' | put cookies stored
printf '\x01session=abc; Path=/; Secure; HttpOnly\nother="quoted"; Max-Age=60\nsession=gone; Max-Age=0\nbad name=x' | put cookies set-cookie
printf '\x01a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT\nb=2; expires=Wed, 21-Oct-2015 07:28:00 GMT; Max-Age=60\nc=3; Expires=99 Foo 1 25:61:61' | put cookies set-cookie-expires
printf '\x00tok=abc\r\nX-Injected: yes; ok=\x01\x7f' | put cookies stored-control-bytes

# ---- store_envelope: kind byte, then the record file ----
printf '\x00{"version":1,"data":{"type":"remoteBroker","url":"https://broker.example.com"}}' | put store_envelope config
{ byte 1; printf '{"version":1,"data":[{"akey":"%s","private_key":"k","kid":"%s","exp":%d,"refresh_token":"%s"}]}' "$akey" "$kid" $((now + 90 * day)) "$token"; } | put store_envelope keys
printf '\x02{"version":1,"data":{"token":"session=abc; other=def"}}' | put store_envelope relay-token
printf '\x12{"version":2,"data":{"token":"x"}}' | put store_envelope second-version
printf '\x02{"version":7,"data":null}' | put store_envelope bad-version
{ printf '\x01{"version":1,"data":'; deep 1200 '['; deep 1200 ']'; printf '}'; } | put store_envelope deep-data
{ printf '\x02{"version":1,"data":{"token":"%s"}}' "$(deep 1500 '{')"; } | put store_envelope braces-in-string

# ---- callback_request: mode byte; even: raw bytes to the server; odd: method NUL target NUL type NUL body ----
# ---- tcpproxy_rpc: calls of (method byte, key-presence byte, then per key: length byte, text) ----
printf '\x00\x0f\x09127.0.0.1\x0550000\x0a100.64.9.7\x0222' | put tcpproxy_rpc translation
printf '\x00\x0f\x09127.0.0.1\x0550000\x0a100.64.9.7\x0222\x01\x0f\x09127.0.0.3\x0520000\x09127.0.0.1\x011' | put tcpproxy_rpc translate-release
printf '\x00\x0f\x09127.0.0.3\x0570000\x0a100.64.9.7\x02-1' | put tcpproxy_rpc bad-tuple
printf '\x03\x10\x03301\x03\x10\x04soon\x03\x00' | put tcpproxy_rpc insecure
printf '\x04\x20\x14http://broker.example\x04\x00\x05\x00\x06\x00' | put tcpproxy_rpc broker
printf '\x02\x0f\x09127.0.0.3\x0520000\x09127.0.0.1\x011' | put tcpproxy_rpc abort

printf '\x00GET /callback?token=abc&relay=r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' | put callback_request get
printf '\x00POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\ntoken=abc' | put callback_request post-form
printf '\x00POST /callback HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n3\r\na=b\r\n0\r\n\r\nGET /other HTTP/1.1\r\nHost: h\r\n\r\n' | put callback_request chunked-pipelined
printf '\x00GET /callback?a=%%zz;b HTTP/1.0\r\n\r\n' | put callback_request bad-query
printf '\x01POST\0/callback?x=1\0application/x-www-form-urlencoded\0token=a%%20b+c&t=2' | put callback_request direct-post
printf '\x01GET\0/callback\0\0' | put callback_request direct-empty
# ---- rpc_frame: piece-size byte, then the byte stream of a local RPC peer ----
printf '\x00{"message":{"Method":"OLTUN.Register","RequestID":"abc","k":"\\u003cv\\u003e"}}\n{"message":{"ReplyTo":"abc","ErrorString":"no"}}\n' | put rpc_frame two-frames
printf '\x03  {"message" : {"a":"\\u2028\\ud83d\\ude00","b":"x\\ny"}} {"message":null}\n{}' | put rpc_frame pieces-and-blanks
printf '\x00{"message":{"a":1}}' | put rpc_frame number-value
printf '\x00{"message":{"a":"b"' | put rpc_frame half-frame
printf '\x01{"x":[[[[[[[[[[{"y":[]}]]]]]]]]]]}' | put rpc_frame nested

# ---- rpc_conn: presence bits, then SrcIP NUL SrcPort NUL DstIP NUL DstPort ----
printf '\x0f100.64.1.3\00050000\000100.64.1.2\00041000' | put rpc_conn valid
printf '\x0f::ffff:100.64.1.3\0001\000::1\00065535' | put rpc_conn v6-forms
printf '\x0e\0000\000bad\00065536' | put rpc_conn bad-ports
printf '\x0fa\000abc\000b\000x' | put rpc_conn bad-everything

# ---- packet: 12-byte tuple to rewrite to (addr, port, addr, port), then one IPv4 packet ----
# hexput <hex>: the bytes a hex text spells.
hexput() { printf "$(echo "$1" | sed 's/../\\x&/g')"; }
xlate=644001039c4164400102a028
syn=46000040123440004006c2f4644001026440070994040000c3cb00160102030400000000a002faf0b49b0000020405b40402080a000000010000000001030307
data=450000371234400040065e086440010264400103a0289c41fffffff0010203055018faf03f2500005353482d322e302d746573740d0a78
hexput "$xlate$syn" | put packet syn-with-options
hexput "$xlate$data" | put packet data-odd-payload
hexput "${xlate}${data}deadbeef" | put packet trailing-bytes
hexput "$xlate${data:0:12}2000${data:16}" | put packet fragment
hexput "$xlate${data:0:18}11${data:20}" | put packet udp
hexput "${xlate}60000000001406406440010264400103" | put packet ipv6
hexput "$xlate${data:0:64}f0${data:66}" | put packet bad-data-offset

# ---- get_relay: mode byte; even: a "/get-relay" answer body; odd: a host text ----
printf '\x00{"relay":"relay.example.com:8443"}' | put get_relay answer
printf '\x00{"relay":"[::1]:443","other":{"x":[1,2]}}' | put get_relay answer-v6
printf '\x00{"relay":"https://relay.example.com:8443/"}' | put get_relay answer-url
printf '\x00{"relay":""}' | put get_relay empty-relay
printf '\x00{"relay":"evil.example/x?y=1"}' | put get_relay bad-relay
printf '\x00{"relay":"r\\u002fx:1"}' | put get_relay escaped-slash
printf '\x00null' | put get_relay null
printf '\x00<html>no JSON' | put get_relay garbage
printf '\x01relay.example.com:8443' | put get_relay host
printf '\x01[fe80::1]:22' | put get_relay host-v6
printf '\x01user@host:1' | put get_relay host-userinfo

printf '\x00GET /callback?tok=abc%%0D%%0AX-Injected:%%20yes&a%%00b=1&del=%%7F HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' | put callback_request control-bytes
# ---- dispatcher: one step per byte (see fuzz/dispatcher_fuzzer.cpp) ----
# a connection set up and answered, its handshake, a close from each side, time passing
printf '\x00\x01\x02\x01\x00\x05\x00\x01\x12\x80\x01\x11\x02\x1e\x02\x1e' | put dispatcher open-close
# a SYN never answered, a reset mid-set-up, a wrong and a colliding answer
printf '\x00\x02\x02\x00\x03\x02\x00\x03\x04\x01\x04\x07\x01\x08\x07\x82\xff' | put dispatcher unanswered-reset-wrong
# proxies leave and come back between packets
printf '\x44\x00\x01\x02\x84\x01\x00\x05\x85\x02\x3c' | put dispatcher proxies-churn

echo "seeds written under fuzz/$corpus"

# ---- config_request: mode byte; even: raw bytes to the server; odd: method NUL target NUL type NUL origin NUL body ----
printf '\x00POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 31\r\n\r\n{"kvr":"kvr.example:8443/path"}' | put config_request register
printf '\x00POST /confirm_registration HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 15\r\n\r\nkvr=kvr.example' | put config_request confirm
printf '\x00GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\nPOST /clear HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nContent-Length: 0\r\n\r\n' | put config_request rebind-pipelined
printf '\x01POST\0/register\0application/json; charset=utf-8\0\0{"kvr":"ab://kvr.example/x","kvr":null}' | put config_request direct-json
printf '\x01POST\0/register\0application/json\0\0[[[[[[[[{"kvr":1}]]]]]]]]' | put config_request direct-nested
printf '\x01POST\0/confirm_registration\0application/x-www-form-urlencoded\0https://kvr.example\0kvr=a%%3Cb%%3E&kvr=c' | put config_request direct-form
printf '\x01POST\0/save-private-key?akey=OA1234567890ABCDEFGH\0application/x-www-form-urlencoded\0\0privateKey=x&kid=k&exp=99999999999999999999&refreshToken=a.b.c' | put config_request direct-key
printf '\x01POST\0/clear\0\0https://kvr.example\0' | put config_request direct-clear
