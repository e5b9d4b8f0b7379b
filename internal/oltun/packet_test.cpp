// DecodePacket on crafted packets (valid, with options, truncated at every
// byte, and each malformed header field), RewritePacket against packets whose
// checksums were computed independently, its round trip, and the log texts
// and quiet refusals the pipeline relies on.
#include "internal/oltun/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostra::oltun {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RefSum is the test's own ones' complement sum, written the plain way: add
// every 16-bit word, fold the carries at the end.
uint32_t RefSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? p[i] * 256u : p[i];
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  return s;
}

// RefChecksumsOK checks both checksums of a well-formed packet on its own.
bool RefChecksumsOK(const Bytes& b) {
  size_t ihl = (b[0] & 15) * 4, total = b[2] * 256u + b[3];
  if (RefSum(b.data(), ihl) != 0xffff) return false;
  uint8_t pseudo[12] = {b[12], b[13], b[14], b[15], b[16], b[17], b[18], b[19], 0, 6,
                        static_cast<uint8_t>((total - ihl) >> 8), static_cast<uint8_t>(total - ihl)};
  uint32_t s = RefSum(pseudo, 12) + RefSum(b.data() + ihl, total - ihl);
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

void SetChecksums(Bytes* b) {
  size_t ihl = (b->at(0) & 15) * 4, total = b->at(2) * 256u + b->at(3);
  (*b)[10] = (*b)[11] = 0;
  uint16_t c = static_cast<uint16_t>(~RefSum(b->data(), ihl));
  (*b)[10] = static_cast<uint8_t>(c >> 8);
  (*b)[11] = static_cast<uint8_t>(c);
  (*b)[ihl + 16] = (*b)[ihl + 17] = 0;
  uint8_t pseudo[12] = {(*b)[12], (*b)[13], (*b)[14], (*b)[15], (*b)[16], (*b)[17], (*b)[18], (*b)[19], 0, 6,
                        static_cast<uint8_t>((total - ihl) >> 8), static_cast<uint8_t>(total - ihl)};
  uint32_t s = RefSum(pseudo, 12) + RefSum(b->data() + ihl, total - ihl);
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  c = static_cast<uint16_t>(~s);
  (*b)[ihl + 16] = static_cast<uint8_t>(c >> 8);
  (*b)[ihl + 17] = static_cast<uint8_t>(c);
}

// Built with an independent script: a SYN 100.64.1.2:50123 -> 100.64.7.9:22
// with a 4-byte IPv4 option (router alert) and 20 bytes of TCP options, and
// the same SYN rewritten to 100.64.1.3:40001 -> 100.64.1.2:41000; then a
// PSH ACK with an odd-length payload of 15 bytes and its rewrite.
const char* kSynOrig =
    "46000040123440004006c2f4644001026440070994040000c3cb00160102030400000000a002faf0b49b0000020405b40402080a0000"
    "00010000000001030307";
const char* kSynRewritten =
    "46000040123440004006c8fa6440010364400102940400009c41a0280102030400000000a002faf042190000020405b40402080a0000"
    "00010000000001030307";
const char* kDataOrig =
    "450000371234400040065e086440010264400103a0289c41fffffff0010203055018faf03f2500005353482d322e302d746573740d0a"
    "78";
const char* kDataRewritten =
    "45000037123440004006580264400709644001020016c3cbfffffff0010203055018faf0b1a700005353482d322e302d746573740d0a"
    "78";

const Conn kClient{{100, 64, 1, 2}, 50123, {100, 64, 7, 9}, 22};
const Conn kXlate{{100, 64, 1, 3}, 40001, {100, 64, 1, 2}, 41000};

TEST(PacketDecode, ValidPacketsGiveTheirFields) {
  DecodedPacket d;
  Bytes syn = Hex(kSynOrig);
  ASSERT_EQ(DecodePacket(syn, &d), PacketError::kNone);
  EXPECT_EQ(d.Tuple(), kClient);
  EXPECT_EQ(d.Protocol, 6);
  EXPECT_EQ(d.IPHeaderLen, 24);
  EXPECT_EQ(d.TCPHeaderLen, 40);
  EXPECT_EQ(d.TotalLen, 64);
  EXPECT_EQ(d.Seq, 0x01020304u);
  EXPECT_EQ(d.Ack, 0u);
  EXPECT_EQ(d.Window, 0xfaf0);
  EXPECT_EQ(d.PayloadOffset, 64);
  EXPECT_EQ(d.PayloadLen, 0);
  EXPECT_EQ(d.SegmentFlags(), kFlagSYN);
  EXPECT_TRUE(ChecksumsValid(syn, d));

  Bytes data = Hex(kDataOrig);
  ASSERT_EQ(DecodePacket(data, &d), PacketError::kNone);
  EXPECT_EQ(d.Tuple(), (Conn{{100, 64, 1, 2}, 41000, {100, 64, 1, 3}, 40001}));
  EXPECT_EQ(d.IPHeaderLen, 20);
  EXPECT_EQ(d.TCPHeaderLen, 20);
  EXPECT_EQ(d.Seq, 0xfffffff0u);
  EXPECT_EQ(d.Ack, 0x01020305u);
  EXPECT_EQ(d.PayloadOffset, 40);
  EXPECT_EQ(d.PayloadLen, 15);
  EXPECT_EQ(std::string(data.begin() + d.PayloadOffset, data.end()), "SSH-2.0-test\r\nx");
  EXPECT_EQ(d.SegmentFlags(), kFlagACK);  // PSH is not one of the NAT's flags

  // Bytes after the total length (padding) are not part of the packet.
  data.insert(data.end(), {0xde, 0xad, 0xbe, 0xef});
  ASSERT_EQ(DecodePacket(data, &d), PacketError::kNone);
  EXPECT_EQ(d.PayloadLen, 15);
}

TEST(PacketDecode, TCPFlagBitsMapToSegmentFlags) {
  struct {
    uint8_t tcp;
    int flags;
  } cases[] = {{0x00, 0},
               {0x02, kFlagSYN},
               {0x12, kFlagSYN | kFlagACK},
               {0x11, kFlagFIN | kFlagACK},
               {0x14, kFlagRST | kFlagACK},
               {0x04, kFlagRST},
               {0xff, kFlagSYN | kFlagACK | kFlagFIN | kFlagRST},
               {0xe8, 0}};  // PSH, ECE, CWR, URG only
  Bytes b = Hex(kDataOrig);
  for (const auto& c : cases) {
    b[20 + 13] = c.tcp;
    DecodedPacket d;
    ASSERT_EQ(DecodePacket(b, &d), PacketError::kNone);
    EXPECT_EQ(d.TCPFlags, c.tcp);
    EXPECT_EQ(d.SegmentFlags(), c.flags) << int(c.tcp);
  }
}

// Mutates one header field of the data packet (20-byte IPv4 header, 20-byte
// TCP header, 15 bytes of payload) and expects a refusal.
TEST(PacketDecode, MalformedHeadersAreRefused) {
  struct Case {
    const char* name;
    void (*mutate)(Bytes*);
    PacketError want;
  } cases[] = {
      {"empty", [](Bytes* b) { b->clear(); }, PacketError::kTruncatedIPHeader},
      {"ipv6", [](Bytes* b) { (*b)[0] = 0x60; }, PacketError::kNotIPv4},
      {"version 5", [](Bytes* b) { (*b)[0] = 0x55; }, PacketError::kNotIPv4},
      {"version 0", [](Bytes* b) { (*b)[0] = 0x05; }, PacketError::kNotIPv4},
      {"ihl 0", [](Bytes* b) { (*b)[0] = 0x40; }, PacketError::kBadIPHeaderLength},
      {"ihl 4", [](Bytes* b) { (*b)[0] = 0x44; }, PacketError::kBadIPHeaderLength},
      {"ihl 15 beyond a 55-byte packet", [](Bytes* b) { b->resize(56); (*b)[0] = 0x4f; }, PacketError::kBadIPHeaderLength},
      {"total length too big", [](Bytes* b) { (*b)[3] = 0x38; }, PacketError::kBadTotalLength},
      {"total length 65535", [](Bytes* b) { (*b)[2] = (*b)[3] = 0xff; }, PacketError::kBadTotalLength},
      {"total length below header", [](Bytes* b) { (*b)[2] = 0; (*b)[3] = 19; }, PacketError::kBadTotalLength},
      {"total length 0", [](Bytes* b) { (*b)[2] = 0; (*b)[3] = 0; }, PacketError::kBadTotalLength},
      {"more fragments", [](Bytes* b) { (*b)[6] = 0x20; }, PacketError::kFragment},
      {"last fragment", [](Bytes* b) { (*b)[6] = 0x00; (*b)[7] = 0x01; }, PacketError::kFragment},
      {"offset high bits", [](Bytes* b) { (*b)[6] = 0x50; (*b)[7] = 0x00; }, PacketError::kFragment},
      {"udp", [](Bytes* b) { (*b)[9] = 17; }, PacketError::kNotTCP},
      {"icmp", [](Bytes* b) { (*b)[9] = 1; }, PacketError::kNotTCP},
      {"tcp header 19 bytes", [](Bytes* b) { (*b)[3] = 39; }, PacketError::kTruncatedTCPHeader},
      {"tcp header 3 bytes", [](Bytes* b) { (*b)[3] = 23; }, PacketError::kTruncatedTCPHeader},
      {"data offset 0", [](Bytes* b) { (*b)[32] = 0x00; }, PacketError::kBadTCPDataOffset},
      {"data offset 4", [](Bytes* b) { (*b)[32] = 0x40; }, PacketError::kBadTCPDataOffset},
      {"data offset 15 beyond packet", [](Bytes* b) { (*b)[32] = 0xf0; }, PacketError::kBadTCPDataOffset},
      // The data offset is measured against the total length, not the bytes read.
      {"data offset past total length, bytes present", [](Bytes* b) { (*b)[32] = 0x90; b->resize(80); }, PacketError::kBadTCPDataOffset},
      {"data offset within total length", [](Bytes* b) { (*b)[32] = 0x80; b->resize(80); }, PacketError::kNone},
  };
  for (const auto& c : cases) {
    Bytes b = Hex(kDataOrig);
    c.mutate(&b);
    DecodedPacket d;
    EXPECT_EQ(DecodePacket(b, &d), c.want) << c.name;
  }
}

// Every prefix of a valid packet is refused, with the reason of the first
// boundary it cuts; cutting the total length field along with it moves the
// refusal into the TCP header.
TEST(PacketDecode, TruncationAtEveryByteIsRefused) {
  const Bytes full = Hex(kSynOrig);  // IPv4 header 24, TCP header 40
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    DecodedPacket d;
    PacketError want = n < 20 ? PacketError::kTruncatedIPHeader
                       : n < 24 ? PacketError::kBadIPHeaderLength
                                : PacketError::kBadTotalLength;
    EXPECT_EQ(DecodePacket(cut, &d), want) << n;
    if (n < 24) continue;
    cut[2] = static_cast<uint8_t>(n >> 8);
    cut[3] = static_cast<uint8_t>(n);
    want = n < 24 + 20 ? PacketError::kTruncatedTCPHeader : PacketError::kBadTCPDataOffset;
    EXPECT_EQ(DecodePacket(cut, &d), want) << "total length " << n;
    EXPECT_EQ(d.PortsKnown, n >= 28) << n;
  }
}

TEST(PacketDecode, ChecksumsAreNotVerifiedOnInput) {
  Bytes b = Hex(kDataOrig);
  b[11] ^= 1;
  b[20 + 17] ^= 1;
  DecodedPacket d;
  ASSERT_EQ(DecodePacket(b, &d), PacketError::kNone);
  EXPECT_FALSE(ChecksumsValid(b, d));
}

TEST(PacketRewrite, MatchesIndependentlyComputedPackets) {
  struct {
    const char* in;
    Conn to;
    const char* want;
  } cases[] = {{kSynOrig, kXlate, kSynRewritten},
               {kDataOrig, Conn{{100, 64, 7, 9}, 22, {100, 64, 1, 2}, 50123}, kDataRewritten}};
  for (const auto& c : cases) {
    Bytes b = Hex(c.in);
    DecodedPacket d;
    ASSERT_EQ(DecodePacket(b, &d), PacketError::kNone);
    ASSERT_EQ(RewritePacket(b, &d, c.to), PacketError::kNone);
    EXPECT_EQ(b, Hex(c.want));
    EXPECT_EQ(d.Tuple(), c.to);
    EXPECT_TRUE(RefChecksumsOK(b));
    EXPECT_TRUE(ChecksumsValid(b, d));
  }
}

// Rewriting there and back restores every byte, for many tuples and payload
// lengths (odd and even), with the checksums checked by the test's own sum.
TEST(PacketRewrite, RoundTripRestoresTheOriginalBytes) {
  const Conn tuples[] = {kXlate,
                         Conn{{0, 0, 0, 0}, 0, {0, 0, 0, 0}, 0},
                         Conn{{255, 255, 255, 255}, 65535, {255, 255, 255, 255}, 65535},
                         Conn{{10, 0, 0, 1}, 1, {192, 168, 0, 255}, 443}};
  for (size_t payload : {0, 1, 2, 15, 1436}) {  // 1436: a full 1500-byte packet
    Bytes b = Hex(kSynOrig);
    b.resize(64 + payload);
    for (size_t i = 64; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    SetChecksums(&b);
    const Bytes orig = b;
    for (const Conn& to : tuples) {
      DecodedPacket d;
      ASSERT_EQ(DecodePacket(b, &d), PacketError::kNone);
      ASSERT_EQ(RewritePacket(b, &d, to), PacketError::kNone);
      EXPECT_TRUE(RefChecksumsOK(b)) << payload << " " << to.String();
      DecodedPacket again;
      ASSERT_EQ(DecodePacket(b, &again), PacketError::kNone);
      EXPECT_EQ(again.Tuple(), to);
      EXPECT_EQ(again.PayloadLen, payload);
      ASSERT_EQ(RewritePacket(b, &again, kClient), PacketError::kNone);
      EXPECT_EQ(b, orig) << payload << " " << to.String();
    }
  }
}

// With checksum offload the TCP checksum field holds only the pseudo-header's
// sum, which the kernel completes over the segment (each segment, for a large
// one). After a rewrite the field must be the new pseudo-header's sum: the
// test completes it the kernel's way and checks the result independently,
// from a bare SYN up to a 65,535-byte packet of many segments.
TEST(PacketRewrite, PartialChecksumIsCompletedToAValidOne) {
  const Conn tuples[] = {kXlate, Conn{{10, 0, 0, 1}, 1, {192, 168, 0, 255}, 443},
                         Conn{{255, 255, 255, 255}, 65535, {0, 0, 0, 1}, 2}};
  for (size_t payload : {size_t{0}, size_t{1}, size_t{1436}, size_t{65535 - 64}}) {
    Bytes b = Hex(kSynOrig);
    b.resize(64 + payload);
    for (size_t i = 64; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13);
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    SetChecksums(&b);
    const size_t ihl = (b[0] & 15) * 4;
    for (const Conn& to : tuples) {
      Bytes p = b;
      DecodedPacket d;
      ASSERT_EQ(DecodePacket(p, &d), PacketError::kNone);
      ASSERT_EQ(RewritePacket(p, &d, to, TCPChecksum::kPartial), PacketError::kNone);
      EXPECT_EQ(d.Tuple(), to);
      // Complete as the kernel does: sum the segment, the field included, and complement.
      uint16_t c = static_cast<uint16_t>(~RefSum(p.data() + ihl, p.size() - ihl));
      p[ihl + 16] = static_cast<uint8_t>(c >> 8);
      p[ihl + 17] = static_cast<uint8_t>(c);
      EXPECT_TRUE(RefChecksumsOK(p)) << payload << " " << to.String();
      // Everything but the checksum is what a full rewrite gives.
      Bytes full = b;
      DecodedPacket fd;
      ASSERT_EQ(DecodePacket(full, &fd), PacketError::kNone);
      ASSERT_EQ(RewritePacket(full, &fd, to), PacketError::kNone);
      EXPECT_TRUE(p == full) << payload << " " << to.String();
    }
  }
}

// A full-MTU segment in a pipeline buffer: the headroom and the bytes after
// the packet stay untouched, the size does not change, TTL, sequence numbers,
// options and payload stay byte for byte.
TEST(PacketRewrite, FullMTUSegmentInAPipelineBuffer) {
  std::vector<uint8_t> buf(kPacketBufferSize, 0xaa);
  Bytes p = Hex(kSynOrig);
  p.resize(kTunMTU);
  for (size_t i = 64; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  p[2] = static_cast<uint8_t>(kTunMTU >> 8);
  p[3] = static_cast<uint8_t>(kTunMTU & 0xff);
  p[8] = 7;  // TTL
  SetChecksums(&p);
  std::copy(p.begin(), p.end(), buf.begin() + kPacketHeadroom);
  std::span<uint8_t> packet(buf.data() + kPacketHeadroom, kTunMTU);
  DecodedPacket d;
  ASSERT_EQ(DecodePacket(packet, &d), PacketError::kNone);
  EXPECT_EQ(d.PayloadLen, kTunMTU - 64);
  ASSERT_EQ(RewritePacket(packet, &d, kXlate), PacketError::kNone);
  EXPECT_EQ(d.TotalLen, kTunMTU);
  Bytes out(packet.begin(), packet.end());
  EXPECT_TRUE(RefChecksumsOK(out));
  for (size_t i = 0; i < kPacketHeadroom; ++i) EXPECT_EQ(buf[i], 0xaa);
  for (size_t i = 0; i < out.size(); ++i) {
    bool changed_field = (i >= 10 && i < 20) || (i >= 24 && i < 28) || i == 24 + 16 || i == 24 + 17;
    if (!changed_field) {
      ASSERT_EQ(out[i], p[i]) << i;
    }
  }
}

TEST(PacketRewrite, RefusesARecordOfOtherBytes) {
  Bytes syn = Hex(kSynOrig), data = Hex(kDataOrig);
  DecodedPacket d;
  ASSERT_EQ(DecodePacket(syn, &d), PacketError::kNone);
  const Bytes before = data;
  EXPECT_EQ(RewritePacket(data, &d, kXlate), PacketError::kRecordMismatch);
  EXPECT_EQ(data, before);
  DecodedPacket undecoded;  // what a refused decode leaves behind
  EXPECT_EQ(RewritePacket(data, &undecoded, kXlate), PacketError::kRecordMismatch);
  Bytes shorter(syn.begin(), syn.end() - 1);
  EXPECT_EQ(RewritePacket(shorter, &d, kXlate), PacketError::kRecordMismatch);
  EXPECT_EQ(data, before);
}

// The texts the error handler logs, and which refusals stay quiet: IPv6,
// a header length field of 0 and non-TCP protocols.
TEST(PacketDecode, RefusalTextsAndQuietKinds) {
  struct {
    void (*mutate)(Bytes*);
    bool quiet;
    const char* text;
  } cases[] = {
      {[](Bytes* b) { (*b)[0] = 0x60; }, true, "Not an IPv4 packet (IP version 6)"},
      {[](Bytes* b) { (*b)[0] = 0x40; }, true, "Invalid (too small) IP header length (0 < 5)"},
      {[](Bytes* b) { (*b)[0] = 0x43; }, false, "Invalid (too small) IP header length (3 < 5)"},
      {[](Bytes* b) { (*b)[9] = 17; }, true, "No decoder for layer type of IP protocol 17 (only TCP is carried)"},
      {[](Bytes* b) { (*b)[6] = 0x20; }, false, "IPv4 fragments are not handled"},
      {[](Bytes* b) { (*b)[3] = 0xff; }, false, "Invalid IP total length 255 (header 20 bytes, 55 bytes read)"},
      {[](Bytes* b) { b->resize(10); }, false, "Invalid IPv4 header: 10 bytes, less than 20"},
      {[](Bytes* b) { (*b)[32] = 0xf0; }, false, "Invalid TCP data offset 15 (60 header bytes, 35 in the packet)"},
  };
  for (const auto& c : cases) {
    Bytes b = Hex(kDataOrig);
    c.mutate(&b);
    DecodedPacket d;
    PacketError e = DecodePacket(b, &d);
    ASSERT_NE(e, PacketError::kNone) << c.text;
    EXPECT_EQ(QuietPacketError(e, d), c.quiet) << c.text;
    EXPECT_EQ(PacketErrorText(e, d), c.text);
  }
  // A refused packet keeps what was decoded, for its log line.
  Bytes b = Hex(kDataOrig);
  b[9] = 17;
  DecodedPacket d;
  ASSERT_EQ(DecodePacket(b, &d), PacketError::kNotTCP);
  EXPECT_EQ(d.SrcIP, (IPv4{100, 64, 1, 2}));
  EXPECT_EQ(d.DstIP, (IPv4{100, 64, 1, 3}));
  EXPECT_EQ(d.Protocol, 17);
}

TEST(PacketChecksum, KnownSums) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2 (checksum 220d).
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(InternetChecksum(words), 0x220d);
  const uint8_t odd[] = {0x01};
  EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~0x0100));
  EXPECT_EQ(InternetChecksum({}, 0), 0xffff);
  EXPECT_EQ(InternetChecksum({}, 0x1fffe), 0x0000);  // carries folded
}

}  // namespace
}  // namespace ostra::oltun
