// Fuzzes MessageToConn with the four keys a peer sends: the first byte says
// which of SrcIP, SrcPort, DstIP, DstPort are present (bits 1, 2, 4, 8), the
// rest holds their values separated by NUL bytes. A tuple that parses must
// survive ConnToMessage and MessageToConn unchanged; its text form and the
// Flags and TCPState forms of the first byte must not fail.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/oltun/conn.h"

using namespace ostra;
using namespace ostra::oltun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint8_t mask = in.Byte();
  std::vector<std::string> values = fuzz::Split(in.Rest(), '\0');
  static const char* const kKeys[] = {"SrcIP", "SrcPort", "DstIP", "DstPort"};
  rpcutil::Message m;
  for (int i = 0; i < 4; ++i) {
    if (mask & (1 << i)) m[kKeys[i]] = i < static_cast<int>(values.size()) ? values[i] : "";
  }
  FlagsString(mask);
  TCPStateString(static_cast<TCPState>(mask >> 4));
  auto c = MessageToConn(m);
  if (!c.ok()) {
    fuzz::Check(!c.error().Text().empty(), "error without text");
    return 0;
  }
  fuzz::Check(c->SrcPort != 0 && c->DstPort != 0, "accepted a zero port");
  auto back = MessageToConn(ConnToMessage(*c));
  fuzz::Check(back.ok() && *back == *c, "message form does not round-trip");
  fuzz::Check(!c->String().empty(), "empty text form");
  return 0;
}
