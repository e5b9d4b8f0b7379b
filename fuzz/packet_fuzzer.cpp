// Fuzzes the NAT's packet decoder and rewriter. The first 12 bytes give the
// tuple to rewrite to (source address, source port, destination address,
// destination port, big-endian); the rest is one packet as the adapter
// delivers it, held in a buffer of exactly its size so that any read past it
// is caught. A decoded packet is rewritten to the tuple and must decode again
// to that tuple with valid checksums and the same flags, sequence numbers and
// payload; rewriting it back restores every byte but the checksums.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/oltun/packet.h"

using namespace ostra;
using namespace ostra::oltun;

namespace {

Conn TakeConn(fuzz::FuzzInput& in) {
  Conn c;
  for (auto& b : c.SrcIP) b = in.Byte();
  c.SrcPort = in.Uint16();
  for (auto& b : c.DstIP) b = in.Byte();
  c.DstPort = in.Uint16();
  return c;
}

// SameExceptChecksums compares two packets of the same length, ignoring the
// IPv4 and TCP checksum fields (a sum of 0 may be stored as 0000 or ffff).
bool SameExceptChecksums(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const DecodedPacket& d) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool checksum = i == 10 || i == 11 || i == size_t{d.IPHeaderLen} + 16 || i == size_t{d.IPHeaderLen} + 17;
    if (!checksum && a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const Conn to = TakeConn(in);
  const std::string rest = in.Rest();
  std::vector<uint8_t> packet(rest.begin(), rest.end());

  DecodedPacket d;
  PacketError e = DecodePacket(packet, &d);
  if (e != PacketError::kNone) {
    fuzz::Check(!PacketErrorText(e, d).empty(), "refusal without text");
    QuietPacketError(e, d);
    std::vector<uint8_t> copy = packet;
    fuzz::Check(RewritePacket(copy, &d, to) == PacketError::kRecordMismatch, "rewrote a refused packet");
    fuzz::Check(copy == packet, "a refused rewrite changed the packet");
    return 0;
  }
  fuzz::Check(d.IPHeaderLen >= 20 && d.IPHeaderLen <= 60 && d.TCPHeaderLen >= 20 && d.TCPHeaderLen <= 60,
              "header length out of range");
  fuzz::Check(size_t{d.PayloadOffset} + d.PayloadLen == d.TotalLen && d.TotalLen <= packet.size(),
              "payload outside the packet");
  const Conn from = d.Tuple();
  const DecodedPacket before = d;
  const std::vector<uint8_t> original = packet;

  fuzz::Check(RewritePacket(packet, &d, to) == PacketError::kNone, "rewrite of a decoded packet failed");
  DecodedPacket again;
  fuzz::Check(DecodePacket(packet, &again) == PacketError::kNone, "rewritten packet does not decode");
  fuzz::Check(again.Tuple() == to && d.Tuple() == to, "rewritten packet has another tuple");
  fuzz::Check(ChecksumsValid(packet, again), "rewritten packet has a bad checksum");
  fuzz::Check(again.SegmentFlags() == before.SegmentFlags() && again.TCPFlags == before.TCPFlags,
              "flags changed");
  fuzz::Check(again.Seq == before.Seq && again.Ack == before.Ack && again.Window == before.Window,
              "sequence numbers or window changed");
  fuzz::Check(again.PayloadOffset == before.PayloadOffset && again.PayloadLen == before.PayloadLen &&
                  std::memcmp(packet.data() + again.PayloadOffset, original.data() + before.PayloadOffset,
                              before.PayloadLen) == 0,
              "payload changed");
  fuzz::Check(std::equal(packet.begin() + d.TotalLen, packet.end(), original.begin() + d.TotalLen),
              "bytes after the packet changed");

  fuzz::Check(RewritePacket(packet, &again, from) == PacketError::kNone, "rewrite back failed");
  fuzz::Check(ChecksumsValid(packet, again), "packet rewritten back has a bad checksum");
  fuzz::Check(SameExceptChecksums(packet, original, before), "rewrite back did not restore the packet");
  return 0;
}
