// Builds raw WebSocket frames byte by byte, for tests and fuzz targets that
// play a server (or a misbehaving one) without going through the writer.
// Header-only, so that fuzz targets use it without linking the test helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostra::websocket::testutil {

// EncodeFrame builds one frame: b0 is the first header byte (FIN, RSV bits,
// opcode); a non-zero mask key masks the payload. The shortest length form
// is used, as a conforming peer must.
inline std::string EncodeFrame(uint8_t b0, std::string_view payload, uint32_t mask_key = 0) {
  std::string out(1, static_cast<char>(b0));
  const uint8_t mask_bit = mask_key ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n <= 125) {
    out += static_cast<char>(mask_bit | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  std::string body(payload);
  if (mask_key) {
    const uint8_t key[4] = {static_cast<uint8_t>(mask_key >> 24), static_cast<uint8_t>(mask_key >> 16),
                            static_cast<uint8_t>(mask_key >> 8), static_cast<uint8_t>(mask_key)};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

}  // namespace ostra::websocket::testutil
