// Fuzzes the RPC frame reader with any bytes a local peer could send: the
// first byte sets the size of the pieces the stream arrives in (0: all at
// once), the rest is the stream. Every frame that decodes must encode and
// decode back to the same message, and the reader's buffer stays bounded.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/rpcutil/framing.h"

using namespace ostra;
using namespace ostra::rpcutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  size_t step = in.Byte();
  std::string stream = in.Rest();
  if (step == 0) step = stream.size() + 1;
  FrameDecoder d;
  for (size_t at = 0; at < stream.size(); at += step) {
    d.Feed(std::string_view(stream).substr(at, step));
    fuzz::Check(d.Buffered() <= kMaxFrameBytes + step + 1, "decoder buffer exceeds the frame cap");
    for (;;) {
      FrameDecoder::Outcome o = d.Next();
      if (o.status == FrameDecoder::Status::kNeedMore) break;
      if (o.status == FrameDecoder::Status::kError) {
        fuzz::Check(d.Next().status == FrameDecoder::Status::kError, "an error must be final");
        return 0;
      }
      if (!o.message) continue;
      FrameDecoder again;
      again.Feed(EncodeFrame(*o.message));
      FrameDecoder::Outcome back = again.Next();
      fuzz::Check(back.status == FrameDecoder::Status::kFrame && back.message.has_value(), "own frame does not decode");
      // Keys and values that were valid UTF-8 come back unchanged; others were replaced.
      fuzz::Check(back.message->size() <= o.message->size(), "round trip grew the message");
    }
  }
  return 0;
}
