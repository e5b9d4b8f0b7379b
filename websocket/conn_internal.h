// The WebSocket connection's private state: the buffered reader, the write
// gate and the framing fields of both directions. Shared by conn.cpp
// (framing) and dial.cpp (handshake, which reads through the same buffer).
#pragma once

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "websocket/websocket.h"

namespace ostra::websocket {

// Largest frame header: 2 bytes, 8 bytes of length, 4 bytes of mask key.
inline constexpr size_t kMaxFrameHeaderSize = 14;
inline constexpr size_t kDefaultBufferSize = 4096;

// BufReader is a buffered reader over a stream; large reads into an empty
// buffer go straight to the stream so bulk payload is copied only once.
class BufReader {
 public:
  BufReader(Stream* stream, size_t size) : stream_(stream), buf_(size) {}
  // Read returns buffered bytes, or reads the stream once.
  IOResult Read(uint8_t* p, size_t n);
  // ReadExact fills p with exactly n bytes (ErrEOF only when none was read).
  Error ReadExact(uint8_t* p, size_t n);
  // Discard skips n bytes.
  Error Discard(uint64_t n);
  // ReadLine reads one line ending in "\n" (without it, and without "\r"),
  // failing once it grows beyond max bytes.
  Result<std::string> ReadLine(size_t max);

 private:
  Error Fill();
  Stream* stream_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;  // next unread byte
  size_t w_ = 0;  // end of buffered bytes
};

// WriteGate is the one-token gate that keeps whole frames apart on the stream.
class WriteGate {
 public:
  // Acquire takes the token; false when the deadline passed first.
  bool Acquire(std::optional<std::chrono::system_clock::time_point> deadline);
  void Release();

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  bool free_ = true;
};

class MessageReader;

struct Conn::Impl {
  // Write side.
  WriteGate gate;
  std::vector<uint8_t> write_buf;              // kMaxFrameHeaderSize reserved + payload
  std::atomic<bool> data_writer_busy{false};   // a data-writer call is running
  std::weak_ptr<WriteCloser> writer;           // the open message writer, if any
  std::mutex write_err_mu;                     // guards write_err
  Error write_err;                             // first write error, sticky
  bool enable_write_compression = true;
  int compression_level = 1;
  bool compression_negotiated = false;  // deflate outgoing / inflate RSV1 incoming

  // Read side (only the reading task touches these).
  BufReader br;
  uint64_t reader_gen = 0;   // generation of the current message reader
  bool reader_open = false;  // the current message has bytes left to read
  Error read_err;                         // sticky
  bool read_masked = false;
  int64_t read_remaining = 0;  // bytes left in the current frame
  bool read_final = true;      // the current message has ended
  int64_t read_length = 0;     // bytes of the current message so far
  int64_t read_limit = 0;      // 0: no limit
  size_t read_mask_pos = 0;
  uint8_t read_mask_key[4] = {0, 0, 0, 0};
  bool read_decompress = false;  // the current message is compressed
  uint64_t read_err_count = 0;
  std::function<Error(std::string_view)> handle_ping;
  std::function<Error(std::string_view)> handle_pong;
  std::function<Error(int, std::string_view)> handle_close;

  Impl(Stream* stream, size_t read_size, size_t write_size)
      : write_buf(kMaxFrameHeaderSize + write_size), br(stream, read_size) {}
};

// Frame checks and builders shared by the blocking and the loop-driven connection.
// ValidReceivedCloseCode reports whether a peer may send the close code.
bool ValidReceivedCloseCode(int code);
// ValidUTF8 checks text for well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// FormatCloseMessage builds a close payload; code 1005 gives an empty one.
std::string FormatCloseMessage(int code, std::string_view text);
// PutFrameHeader writes an unmasked frame header ending right before `end`
// and returns its first byte's position.
size_t PutFrameHeader(uint8_t* buf, size_t end, uint8_t b0, uint64_t length);

// UpgradeRequest is the opening request of a dial, with what connecting and
// checking the answer need.
struct UpgradeRequest {
  bool secure = false;
  std::string host_port;    // where to connect: the URL's host with the scheme's port when none was given
  std::string tls_host;     // the URL's host without port (for the certificate check)
  std::string key;          // the challenge key sent
  std::string bytes;        // the request as sent
};
// BuildUpgradeRequest checks the URL and the caller's header fields and builds the request.
Result<UpgradeRequest> BuildUpgradeRequest(const std::string& url, const Header& request_header);
// ReadResponse parses the status line and header fields from a buffered reader.
Result<Response> ReadResponse(BufReader& br);
// ReadSomeBody keeps at most 1024 bytes of a refused handshake's body.
void ReadSomeBody(BufReader& br, Response& resp);
// CheckUpgradeResponse checks a response against the request's key:
// ErrBadHandshake or ErrInvalidCompression, else whether compression was agreed.
Error CheckUpgradeResponse(const Response& resp, const std::string& key, bool* compression);

// MaskBytes XORs b with the key starting at key position pos; returns the new position.
size_t MaskBytes(const uint8_t key[4], size_t pos, uint8_t* b, size_t n);

// Deflate compresses a whole message (raw deflate, sync flush, tail removed).
Result<std::string> DeflateMessage(const uint8_t* data, size_t n, int level);
// Inflate decompresses a whole message payload received with RSV1.
// InflateMessage inflates a compressed message; ErrReadLimit once the result
// would exceed max_size bytes (the read limit applies to the inflated message).
Result<std::string> InflateMessage(const std::string& payload, size_t max_size);

}  // namespace ostra::websocket
