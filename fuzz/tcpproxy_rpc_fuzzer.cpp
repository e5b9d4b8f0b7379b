// Fuzzes the TCP proxy's RPC methods with the parameters a TUN service
// could send: a running proxy (listening on 127.0.0.1, timers sped up a
// millionfold) serves a sequence of calls of any of its methods but
// "TCPProxy.Shutdown", each with any subset of the known keys holding any
// text. Afterwards every translation obtained is released, and the proxy's
// tables must be empty again: no call, however malformed, leaves a port or
// an entry behind.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/base/clock.h"
#include "internal/oltun/conn.h"
#include "internal/tcpproxy/tcpproxy.h"
#include "tests/support/process.h"

namespace {

using namespace ostra;

struct Fixture {
  Fixture() {
    tcpproxy::CoordinatorOptions o;
    o.clock = &clock;
    o.storage_dir = dir.path() + "/config";
    proxy = tcpproxy::TCPProxy::New("127.0.0.1", "127.0.0.3", 1, 65535, nullptr, "", nullptr, o).value();
    (void)proxy->Start();
    handlers = proxy->Handlers();
    while (proxy->GetTables().ostralinkPort == 0) clock.Sleep(std::chrono::milliseconds(1));
  }
  FastClock clock{1000000};
  testing::TempDir dir;
  std::shared_ptr<tcpproxy::TCPProxy> proxy;
  rpcutil::HandlerMap handlers;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept for the whole run
  return *f;
}

const char* kMethods[] = {"TCPProxy.GetTranslation",   "TCPProxy.ReleaseClientAddress", "TCPProxy.AbortAuthentication",
                          "TCPProxy.TempAllowInsecure", "TCPProxy.SetTargetBroker",      "TCPProxy.GetTargetBroker",
                          "TCPProxy.ClearTargetBroker"};
const char* kKeys[] = {"SrcIP", "SrcPort", "DstIP", "DstPort", "Seconds", "TargetBroker"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  fuzz::FuzzInput in(data, size);
  std::vector<rpcutil::Message> translated;
  for (int calls = 0; calls < 16 && !in.Empty(); ++calls) {
    const char* method = kMethods[in.Byte() % 7];
    rpcutil::Message params;
    const uint8_t present = in.Byte();
    for (int k = 0; k < 6; ++k) {
      if (present & (1u << k)) params[kKeys[k]] = in.Take(in.Byte() % 24);
    }
    auto reply = f.handlers.at(method)(params);
    if (std::string(method) == "TCPProxy.GetTranslation" && reply.ok()) {
      auto tuple = oltun::MessageToConn(*reply);
      fuzz::Check(tuple.ok(), "a translation's reply does not parse");
      fuzz::Check(tuple->SrcPort != 0, "port 0 was handed out");
      translated.push_back(*reply);
    }
  }
  for (const auto& t : translated) (void)f.handlers.at("TCPProxy.ReleaseClientAddress")(t);
  tcpproxy::Tables tables = f.proxy->GetTables();
  fuzz::Check(tables.clientPorts == 0, "a virtual client port was left in use");
  fuzz::Check(tables.conns == 0, "a translation was left in the table");
  return 0;
}
