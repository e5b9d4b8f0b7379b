// Tests of the relay's WebSocket framing: accept key, client frames masked
// or not and fed in pieces, frames no client may send, and encoded lengths.
#include "tools/devrelay/wsframe.h"

#include <gtest/gtest.h>

namespace ostra::devrelay {
namespace {

TEST(WSFrame, AcceptKeyOfTheRFCSample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSFrame, ParsesMaskedAndUnmaskedFramesFedByteByByte) {
  // An unmasked binary "hello" and the RFC's masked text "Hello".
  const std::string wire = std::string("\x82\x05hello", 7) +
                           std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  FrameParser p;
  std::vector<Frame> frames;
  std::string error;
  for (char c : wire) {
    p.Feed(&c, 1);
    Frame f;
    while (p.Next(&f, &error)) frames.push_back(f);
    ASSERT_EQ(error, "");
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, kBinary);
  EXPECT_FALSE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "hello");
  EXPECT_TRUE(frames[1].masked);
  EXPECT_EQ(frames[1].payload, "Hello");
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
  for (const auto& c : cases) {
    FrameParser p;
    p.Feed(c.wire.data(), c.wire.size());
    Frame f;
    std::string error;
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
    ASSERT_TRUE(p.Next(&f, &error)) << len;
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x82);
    EXPECT_EQ(static_cast<uint8_t>(out[1]) & 0x80, 0) << "relay frames carry no mask";
    EXPECT_EQ(f.payload.size(), len);
    EXPECT_EQ(out.size(), len + (len <= 125 ? 2 : len <= 65535 ? 4 : 10));
  }
}

}  // namespace
}  // namespace ostra::devrelay
