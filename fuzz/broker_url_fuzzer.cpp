// Fuzzes the address parsers: the first byte picks one, the rest is its text.
// 0: broker::ParseURL (target broker); 1: the relay URL parser, whose output
// must print and parse to itself; 2: SplitHostPort; 3: ParseRFC3339.
// (Proxy::NewProxy's relay normalisation has its own target, relay_proxy.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/broker/broker.h"
#include "internal/websockets/relayurl.h"

using namespace ostra;

namespace {

void RelayURL(const std::string& text) {
  Result<websockets::URL> u = websockets::ParseURL(text);
  if (!u.ok()) return;
  (void)u->Hostname();
  (void)u->Port();
  const std::string printed = u->String();
  Result<websockets::URL> again = websockets::ParseURL(printed);
  if (!again.ok()) std::fprintf(stderr, "%s -> %s: %s\n", text.c_str(), printed.c_str(), again.error().Text().c_str());
  fuzz::Check(again.ok(), "a parsed URL prints as text that does not parse");
  fuzz::Check(again->String() == printed, "a parsed URL prints differently after parsing its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t which = in.Byte() % 4;
  const std::string text = in.Rest();
  switch (which) {
    case 0: {
      Result<broker::ParsedTarget> t = broker::ParseURL(text);
      if (t.ok() && !text.empty()) {
        fuzz::Check(t->type == broker::kRemoteBroker || t->type == broker::kLocalBroker, "unknown broker type");
        fuzz::Check(t->url.rfind("https://", 0) == 0, "a broker URL that is not https");
      }
      break;
    }
    case 1:
      RelayURL(text);
      break;
    case 2: {
      auto hp = websockets::SplitHostPort(text);
      if (hp.ok()) fuzz::Check(hp->first.size() + hp->second.size() < text.size(), "host and port longer than the text");
      break;
    }
    case 3: {
      auto t = websockets::ParseRFC3339(text);
      if (t.ok()) (void)websockets::FormatRFC3339(*t);
      break;
    }
  }
  return 0;
}
