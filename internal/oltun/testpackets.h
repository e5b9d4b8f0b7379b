// Test helpers: IPv4/TCP packets built from a tuple, flags and payload with
// valid checksums, and their pipeline records.
#pragma once

#include <string>
#include <vector>

#include "internal/oltun/packet.h"
#include "internal/oltun/packetbuf.h"

namespace ostra::oltun::testing {

// TCP flag bytes.
inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

// BuildTCP gives a packet from c with the TCP flag byte and payload.
inline std::vector<uint8_t> BuildTCP(const Conn& c, uint8_t tcpFlags, const std::string& payload = "",
                                     uint32_t seq = 1000, uint32_t ack = 0) {
  std::vector<uint8_t> b(40 + payload.size());
  size_t total = b.size();
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(total >> 8);
  b[3] = static_cast<uint8_t>(total);
  b[4] = 0x12;
  b[6] = 0x40;
  b[8] = 64;
  b[9] = kProtocolTCP;
  for (int i = 0; i < 4; ++i) {
    b[12 + i] = c.SrcIP[i];
    b[16 + i] = c.DstIP[i];
  }
  uint8_t* t = b.data() + 20;
  t[0] = static_cast<uint8_t>(c.SrcPort >> 8);
  t[1] = static_cast<uint8_t>(c.SrcPort);
  t[2] = static_cast<uint8_t>(c.DstPort >> 8);
  t[3] = static_cast<uint8_t>(c.DstPort);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 0x50;
  t[13] = tcpFlags;
  t[14] = 0xfa;
  t[15] = 0xf0;
  for (size_t i = 0; i < payload.size(); ++i) t[20 + i] = static_cast<uint8_t>(payload[i]);
  DecodedPacket d;
  if (DecodePacket(b, &d) == PacketError::kNone) RewritePacket(b, &d, c);  // sets both checksums
  return b;
}

// Decoded gives a decoded record of a packet that owns its bytes.
inline PacketPtr Decoded(const Conn& c, uint8_t tcpFlags, const std::string& payload = "") {
  auto p = std::make_unique<PacketRec>(BuildTCP(c, tcpFlags, payload));
  DecodePacket(p->Bytes(), &p->d);
  return p;
}

}  // namespace ostra::oltun::testing
