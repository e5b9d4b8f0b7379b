// MemStream: an in-memory byte stream that plays a WebSocket server to the
// client. Once the client's upgrade request has been written, reads return
// the server's bytes, in which every "{ACCEPT}" is replaced by the accept key
// that answers the request's challenge. Used by the handshake and frame
// fuzzers in place of a socket.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "websocket/stream.h"
#include "websocket/websocket.h"

namespace ostra::fuzz {

class MemStream final : public websocket::Stream {
 public:
  // server: the bytes the server sends; chunk: the largest count one Read returns (0: no limit).
  MemStream(std::string server, size_t chunk) : server_(std::move(server)), chunk_(chunk) {}

  websocket::IOResult Read(uint8_t* buf, size_t n) override {
    if (closed_) return {0, websocket::ErrClosed};
    if (!answered_) return {0, websocket::ErrEOF};  // nothing to answer before a request
    if (pos_ == server_.size()) return {0, websocket::ErrEOF};
    size_t k = std::min(n, server_.size() - pos_);
    if (chunk_ > 0) k = std::min(k, chunk_);
    std::memcpy(buf, server_.data() + pos_, k);
    pos_ += k;
    return {k, Error()};
  }

  websocket::IOResult Write(const uint8_t* data, size_t n) override {
    if (closed_ || write_closed_) return {0, websocket::ErrClosed};
    written_.append(reinterpret_cast<const char*>(data), n);
    if (!answered_ && written_.find("\r\n\r\n") != std::string::npos) Answer();
    return {n, Error()};
  }

  Error Close() override {
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override {
    write_closed_ = true;
    return Error();
  }
  int Fd() const override { return -1; }

  // Written returns every byte the client wrote.
  const std::string& Written() const { return written_; }

 private:
  // Answer puts the accept key for the request's challenge into the server's bytes.
  void Answer() {
    answered_ = true;
    static const std::string kField = "Sec-WebSocket-Key: ";
    size_t at = written_.find(kField);
    if (at == std::string::npos) return;
    at += kField.size();
    std::string key = written_.substr(at, written_.find("\r\n", at) - at);
    const std::string accept = websocket::ComputeAcceptKey(key);
    static const std::string kMark = "{ACCEPT}";
    for (size_t p = server_.find(kMark); p != std::string::npos; p = server_.find(kMark, p + accept.size())) {
      server_.replace(p, kMark.size(), accept);
    }
  }

  std::string server_;   // the server's bytes
  size_t pos_ = 0;       // next byte of server_ to hand out
  const size_t chunk_;   // largest read, bytes (0: no limit)
  std::string written_;  // the client's bytes
  bool answered_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
};

}  // namespace ostra::fuzz
