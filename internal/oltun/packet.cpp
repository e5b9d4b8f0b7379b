// Decoding and in-place rewriting of IPv4/TCP packets for the NAT (see
// packet.h). All reads are bounds-checked against the span before they happen;
// offsets below are those of the IPv4 header (RFC 791) and the TCP header
// (RFC 9293).
#include "internal/oltun/packet.h"

#include <cstdio>

namespace ostra::oltun {
namespace {

// Headers without options; their length fields may raise either to 60 bytes.
constexpr size_t kMinIPHeader = 20;
constexpr size_t kMinTCPHeader = 20;

// IPv4 header offsets.
constexpr size_t kIPTotalLength = 2;
constexpr size_t kIPFragment = 6;
constexpr size_t kIPProtocol = 9;
constexpr size_t kIPChecksum = 10;
constexpr size_t kIPSrc = 12;
constexpr size_t kIPDst = 16;
// The more-fragments bit and the 13-bit fragment offset share the 16-bit word at kIPFragment; the
// don't-fragment bit 0x4000 is left out of both.
constexpr uint16_t kIPMoreFragments = 0x2000;
constexpr uint16_t kIPFragmentOffsetMask = 0x1fff;

// TCP header offsets and flag bits.
constexpr size_t kTCPSeq = 4;
constexpr size_t kTCPAck = 8;
constexpr size_t kTCPDataOffset = 12;
constexpr size_t kTCPFlagsByte = 13;
constexpr size_t kTCPWindow = 14;
constexpr size_t kTCPChecksum = 16;
constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPAckBit = 0x10;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Sum16 adds the bytes as big-endian 16-bit words to `sum` without folding.
uint64_t Sum16(const uint8_t* p, size_t n, uint64_t sum) {
  size_t i = 0;
  // Words are taken in pairs; an odd last byte counts as the high half of a zero-padded word, so
  // the single byte 0x01 adds 0x0100.
  for (; i + 1 < n; i += 2) sum += Get16(p + i);
  if (i < n) sum += uint64_t{p[i]} << 8;
  return sum;
}

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// PseudoHeaderSum is the unfolded sum of the TCP pseudo-header of `d`.
uint32_t PseudoHeaderSum(const DecodedPacket& d) {
  uint64_t sum = Sum16(d.SrcIP.data(), 4, 0);
  sum = Sum16(d.DstIP.data(), 4, sum);
  sum += kProtocolTCP;
  // The TCP length is the IPv4 payload: a total length of 55 with a 20-byte header gives 35.
  sum += static_cast<uint16_t>(d.TotalLen - d.IPHeaderLen);
  // Folded so the result fits the 16-bit partial checksum field that RewritePacket writes.
  return Fold(sum);
}

}  // namespace

int DecodedPacket::SegmentFlags() const {
  int f = 0;
  // Only the four flags the NAT tracks are carried over; PSH, URG, ECE and CWR alone give 0.
  if (TCPFlags & kTCPSyn) f |= kFlagSYN;
  if (TCPFlags & kTCPAckBit) f |= kFlagACK;
  if (TCPFlags & kTCPFin) f |= kFlagFIN;
  if (TCPFlags & kTCPRst) f |= kFlagRST;
  return f;
}

uint16_t InternetChecksum(std::span<const uint8_t> bytes, uint32_t initial) {
  // An empty span with no initial sum gives 0xffff.
  return static_cast<uint16_t>(~Fold(Sum16(bytes.data(), bytes.size(), initial)));
}

PacketError DecodePacket(std::span<const uint8_t> packet, DecodedPacket* out) {
  DecodedPacket& d = *out;
  // Reset first so a refused packet carries no fields of an earlier one into its log line.
  d = DecodedPacket{};
  d.BytesGiven = packet.size();
  if (packet.empty()) return PacketError::kTruncatedIPHeader;
  const uint8_t* p = packet.data();
  d.Version = p[0] >> 4;
  // The version is checked before the length, so a short IPv6 packet is refused as not IPv4.
  if (d.Version != 4) return PacketError::kNotIPv4;
  if (packet.size() < kMinIPHeader) return PacketError::kTruncatedIPHeader;
  // The IHL field counts 32-bit words: 0x46 gives 24 bytes.
  d.IPHeaderLen = static_cast<uint16_t>((p[0] & 0x0f) * 4);
  d.TotalLen = Get16(p + kIPTotalLength);
  d.Protocol = p[kIPProtocol];
  // Addresses are read while the 20 bytes are known present, before the length checks, so any
  // later refusal can still be logged with them.
  for (int i = 0; i < 4; ++i) {
    d.SrcIP[i] = p[kIPSrc + i];
    d.DstIP[i] = p[kIPDst + i];
  }
  // IHL fields 0 to 4 give under 20 bytes; a header reaching past the span is refused as well.
  if (d.IPHeaderLen < kMinIPHeader || d.IPHeaderLen > packet.size()) return PacketError::kBadIPHeaderLength;
  if (d.TotalLen > packet.size() || d.TotalLen < d.IPHeaderLen) return PacketError::kBadTotalLength;
  uint16_t frag = Get16(p + kIPFragment);
  // A first fragment has only more-fragments set and a last one only an offset, so either alone
  // refuses the packet.
  if ((frag & kIPMoreFragments) || (frag & kIPFragmentOffsetMask)) return PacketError::kFragment;
  if (d.Protocol != kProtocolTCP) return PacketError::kNotTCP;

  // From here on only the bytes up to the total length belong to the packet.
  const uint8_t* t = p + d.IPHeaderLen;
  // Measured against the total length, not the span, so padding after the packet never counts as
  // TCP header.
  size_t avail = d.TotalLen - d.IPHeaderLen;
  // Ports are taken before the 20-byte check, so a TCP header cut after its fourth byte still logs
  // them.
  if (avail >= 4) {
    d.SrcPort = Get16(t);
    d.DstPort = Get16(t + 2);
    d.PortsKnown = true;
  }
  if (avail < kMinTCPHeader) return PacketError::kTruncatedTCPHeader;
  d.TCPHeaderLen = static_cast<uint16_t>((t[kTCPDataOffset] >> 4) * 4);
  if (d.TCPHeaderLen < kMinTCPHeader || d.TCPHeaderLen > avail) return PacketError::kBadTCPDataOffset;
  d.Seq = Get32(t + kTCPSeq);
  d.Ack = Get32(t + kTCPAck);
  d.TCPFlags = t[kTCPFlagsByte];
  d.Window = Get16(t + kTCPWindow);
  d.PayloadOffset = static_cast<uint16_t>(d.IPHeaderLen + d.TCPHeaderLen);
  // For the SYN with a 24-byte IPv4 and a 40-byte TCP header and total length 64, the payload
  // starts at 64 and is 0 bytes long.
  d.PayloadLen = static_cast<uint16_t>(d.TotalLen - d.PayloadOffset);
  return PacketError::kNone;
}

PacketError RewritePacket(std::span<uint8_t> packet, DecodedPacket* d, const Conn& to, TCPChecksum checksum) {
  // The record must describe these very bytes; a mismatch would make the
  // checksums cover the wrong range, or reach past the span.
  if (d->TotalLen > packet.size() || d->IPHeaderLen < kMinIPHeader || d->TCPHeaderLen < kMinTCPHeader ||
      size_t{d->IPHeaderLen} + d->TCPHeaderLen > d->TotalLen || (packet[0] & 0x0f) * 4 != d->IPHeaderLen ||
      Get16(packet.data() + kIPTotalLength) != d->TotalLen) {
    return PacketError::kRecordMismatch;
  }
  uint8_t* p = packet.data();
  uint8_t* t = p + d->IPHeaderLen;
  for (int i = 0; i < 4; ++i) {
    p[kIPSrc + i] = to.SrcIP[i];
    p[kIPDst + i] = to.DstIP[i];
  }
  Put16(t, to.SrcPort);
  Put16(t + 2, to.DstPort);
  // The record is updated along with the bytes, because the pseudo-header sum below is computed
  // from d's new addresses.
  d->SrcIP = to.SrcIP;
  d->DstIP = to.DstIP;
  d->SrcPort = to.SrcPort;
  d->DstPort = to.DstPort;

  // The field is zeroed before summing so the old checksum does not enter the new one.
  Put16(p + kIPChecksum, 0);
  Put16(p + kIPChecksum, InternetChecksum({p, d->IPHeaderLen}));
  if (checksum == TCPChecksum::kPartial) {
    // The kernel sums the TCP header and payload onto this field when it
    // completes the checksum (per segment, for a large packet), so the field
    // holds the new pseudo-header's folded sum, not complemented.
    Put16(t + kTCPChecksum, static_cast<uint16_t>(PseudoHeaderSum(*d)));
    return PacketError::kNone;
  }
  Put16(t + kTCPChecksum, 0);
  // Zeroed again for the same reason; the sum covers TCP header and payload up to the total
  // length, seeded with the pseudo-header.
  Put16(t + kTCPChecksum, InternetChecksum({t, size_t{d->TotalLen} - d->IPHeaderLen}, PseudoHeaderSum(*d)));
  return PacketError::kNone;
}

bool ChecksumsValid(std::span<const uint8_t> packet, const DecodedPacket& d) {
  if (d.TotalLen > packet.size() || d.IPHeaderLen < kMinIPHeader || d.IPHeaderLen > d.TotalLen) return false;
  const uint8_t* p = packet.data();
  // A correct header sums to 0xffff with its checksum field included, so its complement is 0.
  if (InternetChecksum({p, d.IPHeaderLen}) != 0) return false;
  return InternetChecksum({p + d.IPHeaderLen, size_t{d.TotalLen} - d.IPHeaderLen}, PseudoHeaderSum(d)) == 0;
}

std::string PacketErrorText(PacketError e, const DecodedPacket& d) {
  char buf[160];
  switch (e) {
    case PacketError::kNone:
      return "no error";
    case PacketError::kTruncatedIPHeader:
      std::snprintf(buf, sizeof buf, "Invalid IPv4 header: %zu bytes, less than 20", d.BytesGiven);
      break;
    case PacketError::kNotIPv4:
      std::snprintf(buf, sizeof buf, "Not an IPv4 packet (IP version %d)", d.Version);
      break;
    case PacketError::kBadIPHeaderLength:
      // The raw field is printed, so 0x43 reads as 3 < 5; a header beyond the span is reported in
      // bytes.
      if (d.IPHeaderLen < kMinIPHeader) {
        std::snprintf(buf, sizeof buf, "Invalid (too small) IP header length (%d < 5)", d.IPHeaderLen / 4);
      } else {
        std::snprintf(buf, sizeof buf, "Invalid IP header length %d: beyond the packet's %zu bytes", d.IPHeaderLen,
                      d.BytesGiven);
      }
      break;
    case PacketError::kBadTotalLength:
      std::snprintf(buf, sizeof buf, "Invalid IP total length %d (header %d bytes, %zu bytes read)", d.TotalLen,
                    d.IPHeaderLen, d.BytesGiven);
      break;
    case PacketError::kFragment:
      return "IPv4 fragments are not handled";
    case PacketError::kNotTCP:
      std::snprintf(buf, sizeof buf, "No decoder for layer type of IP protocol %d (only TCP is carried)", d.Protocol);
      break;
    case PacketError::kTruncatedTCPHeader:
      std::snprintf(buf, sizeof buf, "Invalid TCP header: %d bytes, less than 20", d.TotalLen - d.IPHeaderLen);
      break;
    case PacketError::kBadTCPDataOffset:
      std::snprintf(buf, sizeof buf, "Invalid TCP data offset %d (%d header bytes, %d in the packet)",
                    d.TCPHeaderLen / 4, d.TCPHeaderLen, d.TotalLen - d.IPHeaderLen);
      break;
    case PacketError::kRecordMismatch:
      return "the decoded packet does not describe the bytes to rewrite";
    // Reached only for a value outside the enumerators.
    default:
      std::snprintf(buf, sizeof buf, "unknown packet error %d", static_cast<int>(e));
      break;
  }
  return buf;
}

bool QuietPacketError(PacketError e, const DecodedPacket& d) {
  // Only an IHL field of exactly 0 is quiet; fields 1 to 4 are logged.
  return e == PacketError::kNotIPv4 || e == PacketError::kNotTCP ||
         (e == PacketError::kBadIPHeaderLength && d.IPHeaderLen == 0);
}

}  // namespace ostra::oltun
