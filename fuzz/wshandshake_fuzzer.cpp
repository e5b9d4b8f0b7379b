// Fuzzes the parser of the opening handshake's response: the input is what
// the server answers to the upgrade request ("{ACCEPT}" stands for the right
// accept key), over an in-memory stream.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/ws_memstream.h"
#include "websocket/websocket.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  static const size_t kChunks[] = {0, 1, 3, 64};
  auto stream = std::make_shared<fuzz::MemStream>(in.Rest(), kChunks[flags & 3]);
  websocket::Dialer dialer;
  dialer.read_buffer_size = (flags & 4) ? 125 : 0;
  dialer.net_dial = [stream](const std::string&) -> Result<std::shared_ptr<websocket::Stream>> {
    return std::shared_ptr<websocket::Stream>(stream);
  };
  websocket::DialResult d = websocket::Dial(dialer, "ws://relay.test/connect?sid=1", {{"Origin", "https://o.test"}});
  if (!d.err) {
    fuzz::Check(d.conn != nullptr && d.response.has_value(), "a good handshake without connection or response");
    fuzz::Check(d.response->status_code == 101, "upgrade accepted without status 101");
    fuzz::Check(d.response->body.empty(), "a good handshake kept a body");
    // The connection reads whatever followed the response.
    websocket::NextReaderResult next = d.conn->NextReader();
    if (next.reader) {
      uint8_t buf[256];
      for (size_t i = 0; i <= size && !next.reader->Read(buf, sizeof buf).err; ++i) {
      }
    }
    d.conn->Close();
  } else {
    fuzz::Check(d.conn == nullptr, "a failed handshake returned a connection");
    if (d.response) fuzz::Check(d.response->body.size() <= 1024, "kept more than 1024 body bytes");
  }
  return 0;
}
