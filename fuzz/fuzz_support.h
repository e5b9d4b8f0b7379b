// Helpers shared by the fuzz targets: a reader that cuts the fuzz input into
// typed pieces, a WebSocket frame encoder for building server bytes, and the
// check that stops a target on a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/rawframe.h"

namespace ostra::fuzz {

// FuzzInput hands out the fuzz input front to back; once it runs out, every
// further piece is zero or empty.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}
  // Byte returns the next byte (0 at the end).
  uint8_t Byte();
  // Uint16 returns the next two bytes, big-endian.
  uint16_t Uint16();
  // Take returns up to n further bytes.
  std::string Take(size_t n);
  // Rest returns every byte not yet taken.
  std::string Rest();
  // Empty reports whether every byte has been taken.
  bool Empty() const { return pos_ >= data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Split cuts text at every `sep` byte (an empty text gives one empty piece).
std::vector<std::string> Split(std::string_view text, char sep);

// EncodeFrame builds one WebSocket frame (see websocket/rawframe.h).
using websocket::testutil::EncodeFrame;

// Check aborts the target with `what` when `ok` is false (a fuzz finding).
void Check(bool ok, const char* what);

// Exchange sends the request bytes to 127.0.0.1:port, closes the sending
// direction and returns everything the server answers until it closes the
// connection; a server that neither answers nor closes in 5 s is a finding.
std::string Exchange(uint16_t port, const std::string& request);

}  // namespace ostra::fuzz
