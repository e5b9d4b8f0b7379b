// Per-message compression (raw deflate, no context takeover): a whole
// message is deflated with a sync flush and the 4-byte tail removed, and a
// received payload is inflated after putting the tail back.
#include <zlib.h>

#include "websocket/conn_internal.h"

namespace ostra::websocket {

Result<std::string> DeflateMessage(const uint8_t* data, size_t n, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return NewError("websocket: deflate init failed");
  }
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(n)) + 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_SYNC_FLUSH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_OK || z.avail_in != 0) return NewError("websocket: deflate failed");
  out.resize(produced);
  // A sync flush ends in 00 00 ff ff, which the receiver adds back.
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\x00\x00\xff\xff", 4)) == 0) {
    out.resize(out.size() - 4);
  }
  return out;
}

Result<std::string> InflateMessage(const std::string& payload, size_t max_size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return NewError("websocket: inflate init failed");
  std::string in = payload;
  in.append("\x00\x00\xff\xff\x01\x00\x00\xff\xff", 9);
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (out.size() > max_size) {
      inflateEnd(&z);
      return ErrReadLimit;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      return NewError("flate: corrupt input");
    }
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  return out;
}

}  // namespace ostra::websocket
