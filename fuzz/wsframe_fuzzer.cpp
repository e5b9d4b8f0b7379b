// Fuzzes the WebSocket client's frame reader: the input's first byte picks the
// connection's settings (compression, buffer size, read sizes, read limit,
// partial reads), the rest is what the server sends after a good handshake.
// The client runs over an in-memory stream; its own writes (pongs, close
// replies, a final message) go nowhere.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/ws_memstream.h"
#include "websocket/websocket.h"

namespace {

using namespace ostra;
using websocket::CloseError;

constexpr int kMaxMessages = 4096;

bool AllowedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1005 && code <= 1013) || (code >= 3000 && code <= 4999);
}

constexpr int64_t kReadLimit = 1000;  // bytes, when the flags set a read limit

// ReadMessage reads one message to its end, or only its first bytes when
// partial; a message may not hand out more than `limit` bytes (0: no limit).
void ReadMessage(websocket::Reader& r, bool partial, int64_t limit) {
  uint8_t buf[512];
  size_t total = 0;
  for (;;) {
    websocket::IOResult got = r.Read(buf, partial ? 3 : sizeof buf);
    fuzz::Check(got.n <= sizeof buf, "message read beyond the buffer");
    total += got.n;
    fuzz::Check(limit == 0 || static_cast<int64_t>(total) <= limit, "a message larger than the read limit");
    if (got.err || (partial && total >= 3)) return;
    fuzz::Check(got.n > 0, "message read of no bytes without an error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const bool compress = flags & 1;
  static const size_t kChunks[] = {0, 1, 7, 200};
  std::string server =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {ACCEPT}\r\n";
  if (compress) {
    server += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
  }
  server += "\r\n" + in.Rest();
  auto stream = std::make_shared<fuzz::MemStream>(server, kChunks[(flags >> 2) & 3]);

  websocket::Dialer dialer;
  dialer.read_buffer_size = (flags & 2) ? 125 : 0;
  dialer.net_dial = [stream](const std::string&) -> Result<std::shared_ptr<websocket::Stream>> {
    return std::shared_ptr<websocket::Stream>(stream);
  };
  websocket::DialResult d = websocket::Dial(dialer, "ws://relay.test/connect", {});
  fuzz::Check(!d.err && d.conn, "the scripted handshake failed");
  std::shared_ptr<websocket::Conn> conn = d.conn;
  conn->SetReadLimit((flags & 0x10) ? kReadLimit : 0);
  // The limit holds for inflated messages too.
  const int64_t limit = (flags & 0x10) ? kReadLimit : 0;
  if (flags & 0x40) {
    conn->SetPingHandler([](std::string_view payload) { return payload == "stop" ? NewError("stop") : Error(); });
  }

  for (int i = 0; i < kMaxMessages; ++i) {
    websocket::NextReaderResult next = conn->NextReader();
    if (next.err) {
      fuzz::Check(next.reader == nullptr, "a reader came with an error");
      if (const CloseError* ce = As<CloseError>(next.err)) {
        fuzz::Check(AllowedCloseCode(ce->code), "close error with a code the reader must refuse");
      }
      fuzz::Check(conn->NextReader().err == next.err, "read error is not sticky");
      break;
    }
    fuzz::Check(next.type == websocket::kTextMessage || next.type == websocket::kBinaryMessage,
                "reader handed out a message that is not text or binary");
    ReadMessage(*next.reader, flags & 0x20, limit);
  }
  const uint8_t reply[] = {1, 2, 3};
  (void)conn->WriteMessage(websocket::kBinaryMessage, reply, sizeof reply);
  conn->Close();
  return 0;
}
