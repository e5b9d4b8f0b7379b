# The fuzz targets of the parsers that read outside input. Each is built as
# fuzz_<name>; its seeds and kept crash inputs are in corpus/<name> (made by
# seeds/make_seeds.sh), its dictionary, when it has one, in dict/<name>.dict.
add_library(ostra_fuzz_support OBJECT fuzz_support.cpp)
ostra_target(ostra_fuzz_support)

ostra_fuzzer(wsframe SOURCE wsframe_fuzzer.cpp LIBS ostra_fuzz_support ostra_websocket)
ostra_fuzzer(wshandshake SOURCE wshandshake_fuzzer.cpp LIBS ostra_fuzz_support ostra_websocket)
ostra_fuzzer(tunnel SOURCE tunnel_fuzzer.cpp LIBS ostra_fuzz_support ostra_websockets ostra_testsupport
  ostra_websocket_testutil)
ostra_fuzzer(broker_models SOURCE broker_models_fuzzer.cpp LIBS ostra_fuzz_support ostra_brokerapiclient)
# The relay-address and cookie code is compiled in on its own, so these
# targets do not depend on the rest of the relay session.
add_library(ostra_fuzz_relayaddr OBJECT ${PROJECT_SOURCE_DIR}/internal/websockets/relayurl.cpp
  ${PROJECT_SOURCE_DIR}/internal/websockets/cookies.cpp)
ostra_target(ostra_fuzz_relayaddr)
target_link_libraries(ostra_fuzz_relayaddr PUBLIC ostra_base ostra_logutil)

ostra_fuzzer(broker_url SOURCE broker_url_fuzzer.cpp LIBS ostra_fuzz_support ostra_fuzz_relayaddr ostra_broker)
ostra_fuzzer(relay_proxy SOURCE relay_proxy_fuzzer.cpp LIBS ostra_fuzz_support ostra_relaysession)
ostra_fuzzer(broker_keys SOURCE broker_keys_fuzzer.cpp LIBS ostra_fuzz_support ostra_broker)
ostra_fuzzer(cookies SOURCE cookies_fuzzer.cpp LIBS ostra_fuzz_support ostra_fuzz_relayaddr)
ostra_fuzzer(store_envelope SOURCE store_envelope_fuzzer.cpp LIBS ostra_fuzz_support ostra_storage)
ostra_fuzzer(callback_request SOURCE callback_request_fuzzer.cpp LIBS ostra_fuzz_support ostra_httpserver)

ostra_fuzzer(rpc_frame SOURCE rpc_frame_fuzzer.cpp LIBS ostra_fuzz_support ostra_rpcutil)
ostra_fuzzer(rpc_conn SOURCE rpc_conn_fuzzer.cpp LIBS ostra_fuzz_support ostra_oltun)
ostra_fuzzer(packet SOURCE packet_fuzzer.cpp LIBS ostra_fuzz_support ostra_oltun)
ostra_fuzzer(get_relay SOURCE get_relay_fuzzer.cpp LIBS ostra_fuzz_support ostra_tcpproxy)
ostra_fuzzer(tcpproxy_rpc SOURCE tcpproxy_rpc_fuzzer.cpp LIBS ostra_fuzz_support ostra_tcpproxy ostra_testsupport)

# The NAT's dispatcher driven by packets, a proxy's answers and the clock.
ostra_fuzzer(dispatcher SOURCE dispatcher_fuzzer.cpp LIBS ostra_fuzz_support ostra_oltun)
ostra_fuzzer(config_request SOURCE config_request_fuzzer.cpp LIBS ostra_fuzz_support ostra_configlistener)
