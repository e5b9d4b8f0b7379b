// Tests of the relay's WebSocket framing: accept key, client frames masked
// or not and fed in pieces, frames no client may send, and encoded lengths.
#include "tools/devrelay/wsframe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ostra::devrelay {
namespace {

// Compares the accept key computed for a fixed client key with the expected accept value for that
// key.
TEST(WSFrame, AcceptKeyOfTheRFCSample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Feeding one byte at a time makes Next meet every partial-header and partial-payload boundary of
// both frames, including the one masked with a key.
TEST(WSFrame, ParsesMaskedAndUnmaskedFramesFedByteByByte) {
  // An unmasked binary "hello" and the RFC's masked text "Hello".
  const std::string wire = std::string("\x82\x05hello", 7) +
                           std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  FrameParser p;
  std::vector<std::pair<Frame, std::string>> frames;  // each with a copy of its payload
  std::string error;
  // After each byte, every whole frame is drained and its payload copied, because the view is
  // valid only until the next Feed.
  for (char c : wire) {
    p.Feed(&c, 1);
    Frame f;
    while (p.Next(&f, &error)) frames.emplace_back(f, std::string(f.payload));
    ASSERT_EQ(error, "");
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first.opcode, kBinary);
  EXPECT_FALSE(frames[0].first.masked);
  EXPECT_EQ(frames[0].second, "hello");
  EXPECT_TRUE(frames[1].first.masked);
  EXPECT_EQ(frames[1].second, "Hello");
  // Zero buffered bytes means the parser consumed both frames exactly, with nothing left over or
  // read ahead.
  EXPECT_EQ(p.Buffered(), 0u);
}

TEST(WSFrame, MaskedPayloadsOfEveryShapeUnmaskIntactWhenReadInPlaceInPieces) {
  // Lengths around the eight-byte steps of the unmasking and each length form;
  // the frames follow one another on one stream read in uneven pieces.
  const std::string key = "\x9a\x01\xff\x37";
  std::string wire;
  std::vector<std::string> sent;
  for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{125}, size_t{126},
                     size_t{65535}, size_t{65536 + 3}}) {
    std::string payload(len, '\0');
    // The byte values depend on both index and length, so frames of different lengths hold
    // different contents. For example, len 7, i 1 gives 138.
    for (size_t i = 0; i < len; i++) payload[i] = static_cast<char>(i * 131 + len);
    sent.push_back(payload);
    std::string frame;
    AppendFrameHeader(&frame, kBinary, len);
    // AppendFrameHeader writes an unmasked header, so the test sets the mask bit itself before
    // appending the key.
    frame[1] = static_cast<char>(frame[1] | 0x80);
    frame += key;
    // Each payload byte is XORed with key byte i % 4, so index 5 uses key[1].
    for (size_t i = 0; i < len; i++) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    wire += frame;
  }
  FrameParser p;
  std::vector<std::string> got;
  std::string error;
  // Piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 9841, 29524, 8573 and so on, so pieces
  // split headers, keys and payloads at varied offsets.
  for (size_t at = 0, piece = 1; at < wire.size(); at += piece, piece = piece * 3 % 40000 + 1) {
    const size_t n = std::min(piece, wire.size() - at);
    // This goes through Room and Commit, the in-place read path, instead of Feed.
    std::memcpy(p.Room(n), wire.data() + at, n);
    p.Commit(n);
    Frame f;
    while (p.Next(&f, &error)) {
      EXPECT_TRUE(f.masked);
      // The payload is copied out before the next Room call could move the buffer.
      got.emplace_back(f.payload);
    }
    ASSERT_EQ(error, "");
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(got[i] == sent[i]) << "frame " << i << " of " << sent[i].size() << " bytes";
  EXPECT_EQ(p.Buffered(), 0u);
}

TEST(WSFrame, RefusesFramesNoClientMaySend) {
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"reserved bit", std::string("\xC2\x00", 2)},
      {"unknown opcode", std::string("\x83\x00", 2)},
      {"long ping", std::string("\x89\x7E\x00\x7E", 4)},
      {"fragmented ping", std::string("\x09\x00", 2)},
      {"huge frame", std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10)},
  };
  // Each case gets a fresh parser, so one refusal cannot affect the next.
  for (const auto& c : cases) {
    FrameParser p;
    p.Feed(c.wire.data(), c.wire.size());
    Frame f;
    std::string error;
    // Returning false alone would only mean more bytes are needed; a refusal must also fill in the
    // error.
    EXPECT_FALSE(p.Next(&f, &error)) << c.name;
    EXPECT_NE(error, "") << c.name;
  }
}

TEST(WSFrame, EncodesEachLengthFormUnmasked) {
  for (size_t len : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    std::string out;
    AppendFrame(&out, kBinary, std::string(len, 'x'));
    FrameParser p;
    p.Feed(out.data(), out.size());
    Frame f;
    std::string error;
    // Each encoded frame must parse back whole.
    ASSERT_TRUE(p.Next(&f, &error)) << len;
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x82);
    EXPECT_EQ(static_cast<uint8_t>(out[1]) & 0x80, 0) << "relay frames carry no mask";
    EXPECT_EQ(f.payload.size(), len);
    // The header is 2 bytes up to 125, 4 bytes up to 65535, and 10 bytes beyond. For example, 126
    // payload bytes give 130 in all.
    EXPECT_EQ(out.size(), len + (len <= 125 ? 2 : len <= 65535 ? 4 : 10));
  }
}

}  // namespace
}  // namespace ostra::devrelay
