// Frame encoding (exact bytes) and the stream decoder's cuts, limits and errors.
#include "internal/rpcutil/framing.h"

#include <gtest/gtest.h>

namespace ostra::rpcutil {
namespace {

TEST(EncodeFrame, SortedKeysNoBlanksSafeEscapesOneLineFeed) {
  Message m{{"b", "<a&b>"}, {"a", "x\ny"}, {"B", "\xe2\x80\xa8|\xe2\x80\xa9"}, {"c", "q\"\\\t\x01\x7f"}, {"", ""}};
  EXPECT_EQ(EncodeFrame(m),
            "{\"message\":{\"\":\"\",\"B\":\"\\u2028|\\u2029\",\"a\":\"x\\ny\",\"b\":\"\\u003ca\\u0026b\\u003e\","
            "\"c\":\"q\\\"\\\\\\t\\u0001\x7f\"}}\n");
  EXPECT_EQ(EncodeFrame({}), "{\"message\":{}}\n");
}

// Each invalid byte gets its own replacement: the overlong pair gives two, and the surrogate's
// three bytes give three.
TEST(EncodeFrame, InvalidUTF8BecomesReplacementCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},                 // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},        // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // valid text stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Drains frames until the decoder needs more input or fails, storing any error in *err. Frames
// without a message appear as nullopt.
std::vector<std::optional<Message>> decodeAll(FrameDecoder& d, Error* err) {
  std::vector<std::optional<Message>> got;
  for (;;) {
    auto o = d.Next();
    if (o.status == FrameDecoder::Status::kNeedMore) return got;
    if (o.status == FrameDecoder::Status::kError) {
      *err = o.err;
      return got;
    }
    got.push_back(o.message);
  }
}

// The same stream is fed in slices of 1, 3 and 7 bytes and then whole, so frames split at any
// point, including inside strings holding braces, quotes and backslashes, must give the same three
// messages. Blanks between frames and inside the last frame are accepted.
TEST(FrameDecoder, CutsStreamAtValueEndsWhateverTheReadSizes) {
  Message a{{"Method", "M"}, {"k", "}{\"\\"}}, b{{"x", "\xe2\x80\xa8"}};
  std::string stream = EncodeFrame(a) + "  \r\n" + EncodeFrame(b) + "{\"message\" : { \"y\" : \"\\u003c\" } }";
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    FrameDecoder d;
    std::vector<std::optional<Message>> got;
    Error err;
    for (size_t i = 0; i < stream.size(); i += step) {
      d.Feed(std::string_view(stream).substr(i, step));
      auto more = decodeAll(d, &err);
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(*got[0], a);
    EXPECT_EQ(*got[1], b);
    EXPECT_EQ(*got[2], (Message{{"y", "<"}}));
    EXPECT_FALSE(d.Partial());
  }
}

// The third input nests arrays and objects outside "message"; only the "message" member is
// checked.
TEST(FrameDecoder, FrameWithoutMapGivesNoMessage) {
  for (std::string in : {"{}", "{\"message\":null}", "{\"other\":[1,{\"a\":2}]}"}) {
    FrameDecoder d;
    d.Feed(in);
    auto o = d.Next();
    ASSERT_EQ(o.status, FrameDecoder::Status::kFrame) << in;
    EXPECT_FALSE(o.message.has_value()) << in;
  }
}

// Each case is followed by a valid frame to show that the error stays final. The last case fails
// when the 32nd '[' takes the depth to 33.
TEST(FrameDecoder, MalformedInputIsAFinalError) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"hello\n", "invalid character \"h\" looking for beginning of value"},
      {"[1,2]\n", "frame is not a JSON object"},
      {"\"text\"", "frame is not a JSON object"},
      {"{\"message\":{\"a\":1}}", "value of \"a\" in frame is a number, not a string"},
      {"{\"message\":{\"a\":null}}", "value of \"a\" in frame is a null, not a string"},
      {"{\"message\":[\"a\"]}", "frame member \"message\" is a array, not an object"},
      {"{\"message\":{\"a\":\"b\",}}", "malformed JSON in frame"},
      {"{\"message\":{\"a\" \"b\"}}", "malformed JSON in frame"},
      {"{]", "malformed JSON in frame"},
      {"{\"a\":\"\xff\"}", "malformed JSON in frame"},
      {std::string(40, '[').insert(0, "{\"a\":"), "frame nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    d.Feed(c.in);
    auto o = d.Next();
    ASSERT_EQ(o.status, FrameDecoder::Status::kError) << c.in;
    EXPECT_EQ(o.err.Text(), c.error) << c.in;
    d.Feed(EncodeFrame({{"a", "b"}}));
    EXPECT_EQ(d.Next().status, FrameDecoder::Status::kError) << "an error is final";
  }
}

// Feeds 64 KiB chunks into a string that never ends. The Buffered assertion bounds memory at the
// cap plus one chunk, and the fed limit ensures the error does arrive.
TEST(FrameDecoder, HugeFrameFailsOnceItPassesTheCapAndMemoryStaysBounded) {
  FrameDecoder d;
  d.Feed("{\"message\":{\"a\":\"");
  std::string chunk(64 * 1024, 'x');
  FrameDecoder::Outcome o;
  size_t fed = 0;
  while ((o = d.Next()).status == FrameDecoder::Status::kNeedMore) {
    ASSERT_LE(d.Buffered(), kMaxFrameBytes + chunk.size());
    d.Feed(chunk);
    fed += chunk.size();
    ASSERT_LT(fed, 4 * kMaxFrameBytes);
  }
  ASSERT_EQ(o.status, FrameDecoder::Status::kError);
  EXPECT_EQ(o.err.Text(), "frame larger than 1048576 bytes");

  // A frame just under the cap passes.
  FrameDecoder ok;
  // Leaving 100 bytes below the cap makes room for the 20 bytes of wrapper around the value.
  Message big{{"a", std::string(kMaxFrameBytes - 100, 'y')}};
  ok.Feed(EncodeFrame(big));
  auto got = ok.Next();
  ASSERT_EQ(got.status, FrameDecoder::Status::kFrame);
  EXPECT_EQ(*got.message, big);
}

}  // namespace
}  // namespace ostra::rpcutil
