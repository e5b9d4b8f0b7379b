// The NAT's view of one IPv4/TCP packet read from the adapter: DecodePacket
// checks the IPv4 and TCP headers and reads the tuple, flags, sequence
// numbers and payload bounds without reading past the bytes it is given;
// RewritePacket replaces the addresses and ports in place and recomputes the
// IPv4 header checksum and the TCP checksum from scratch. Only IPv4 carrying
// unfragmented TCP is accepted; every refusal has its own PacketError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/oltun/conn.h"

namespace ostra::oltun {

// A pipeline buffer holds 4 bytes of headroom, then one packet. With the
// adapter's segmentation offload a packet may carry many MTU-sized segments,
// up to the IPv4 maximum of 65,535 bytes; without it, at most the MTU.
inline constexpr size_t kPacketHeadroom = 4;
inline constexpr size_t kTunMTU = 1500;
inline constexpr size_t kMaxPacketLen = 65535;
inline constexpr size_t kPacketBufferSize = kPacketHeadroom + kMaxPacketLen;

// Offload is what the adapter says of a packet besides its bytes (the
// virtio-net header of a TUN interface with offloads): whether the TCP
// checksum is still to be completed, and how a large packet is to be cut
// into segments. The NAT keeps it with the packet and hands it back on write.
struct Offload {
  static constexpr uint8_t kNeedsChecksum = 1;  // the TCP checksum field holds only the pseudo-header's sum
  static constexpr uint8_t kGSONone = 0;
  static constexpr uint8_t kGSOTCPv4 = 1;
  uint8_t flags = 0;
  uint8_t gsoType = kGSONone;
  uint16_t hdrLen = 0;      // bytes of IPv4 and TCP headers of each segment
  uint16_t gsoSize = 0;     // payload bytes per segment
  uint16_t csumStart = 0;   // where the checksummed bytes start (the TCP header)
  uint16_t csumOffset = 0;  // where the checksum is within them
  bool PartialChecksum() const { return (flags & kNeedsChecksum) != 0; }
};

inline constexpr uint8_t kProtocolTCP = 6;

// Why a packet was refused (kNone: decoded, or rewritten).
enum class PacketError : uint8_t {
  kNone = 0,
  kTruncatedIPHeader,    // fewer than 20 bytes
  kNotIPv4,              // version field is not 4 (an IPv6 packet, for instance)
  kBadIPHeaderLength,    // header length below 20 or beyond the packet
  kBadTotalLength,       // total length beyond the bytes read or below the header length
  kFragment,             // more-fragments set or a fragment offset
  kNotTCP,               // the protocol after IPv4 is not TCP
  kTruncatedTCPHeader,   // fewer than 20 bytes of TCP header within the total length
  kBadTCPDataOffset,     // data offset below 5 or beyond the packet
  kRecordMismatch,       // RewritePacket: the decoded record does not describe these bytes
};

// DecodedPacket holds what the NAT needs from one packet. Fields are filled as
// far as decoding got, so a refused packet can still be logged with its
// addresses, protocol and (when the TCP ports were present) its ports.
struct DecodedPacket {
  size_t BytesGiven = 0;    // length of the span handed to DecodePacket
  uint8_t Version = 0;      // IP version field
  IPv4 SrcIP{};
  IPv4 DstIP{};
  uint8_t Protocol = 0;     // IPv4 protocol number
  uint16_t IPHeaderLen = 0; // bytes: 20..60 once decoded, the raw field times 4 when refused for it
  uint16_t TotalLen = 0;    // IPv4 total length: the packet's bytes; anything after it is ignored
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint8_t TCPFlags = 0;     // the TCP header's flag byte (FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10, ...)
  uint16_t TCPHeaderLen = 0;  // bytes: 20..60 once decoded, the raw data offset times 4 when refused for it
  uint16_t Window = 0;
  uint16_t PayloadOffset = 0;  // from the start of the packet
  uint16_t PayloadLen = 0;
  bool PortsKnown = false;     // the first 4 bytes of a TCP header were present

  // Tuple gives source address and port -> destination address and port.
  Conn Tuple() const { return Conn{SrcIP, SrcPort, DstIP, DstPort}; }
  // SegmentFlags gives the segment's SYN, ACK, FIN and RST as Flags bits
  // (kFlagSYN, ...); the direction bit is the dispatcher's to add.
  int SegmentFlags() const;
};

// DecodePacket reads one IPv4/TCP packet from `packet` (the bytes the adapter
// delivered, without headroom) into `out`. Bytes after the IPv4 total length
// are ignored. Checksums are not verified.
PacketError DecodePacket(std::span<const uint8_t> packet, DecodedPacket* out);

// How the TCP checksum of a packet stands: complete, or (checksum offload)
// only the pseudo-header's sum, which the kernel completes over the segment.
enum class TCPChecksum : uint8_t { kFull, kPartial };

// RewritePacket writes `to` into the packet's addresses and ports and
// recomputes the IPv4 header checksum and the TCP checksum over the new
// pseudo-header (for a partial checksum, the new pseudo-header's sum alone);
// every other byte stays as it was. `d` must be the result of DecodePacket on
// these bytes; it is updated to the new tuple.
PacketError RewritePacket(std::span<uint8_t> packet, DecodedPacket* d, const Conn& to,
                          TCPChecksum checksum = TCPChecksum::kFull);

// PacketErrorText gives the log text of a refusal. The texts of a non-TCP
// packet start with "No decoder for layer type" and that of an IPv4 header
// length of 0 is "Invalid (too small) IP header length (0 < 5)".
std::string PacketErrorText(PacketError e, const DecodedPacket& d);

// QuietPacketError is true for refusals not worth a log line: packets that
// are not IPv4 (IPv6 traffic on the adapter), a header length field of 0, and
// IPv4 packets that are not TCP.
bool QuietPacketError(PacketError e, const DecodedPacket& d);

// InternetChecksum gives the ones' complement of the ones' complement sum of
// `bytes` (an odd last byte is padded with zero) added to `initial`, a partial
// sum such as that of a pseudo-header.
uint16_t InternetChecksum(std::span<const uint8_t> bytes, uint32_t initial = 0);

// ChecksumsValid reports whether a decoded packet's IPv4 header checksum and
// TCP checksum are both correct.
bool ChecksumsValid(std::span<const uint8_t> packet, const DecodedPacket& d);

}  // namespace ostra::oltun
