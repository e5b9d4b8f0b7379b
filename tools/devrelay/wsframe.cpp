// WebSocket framing of the development relay (server side).
#include "tools/devrelay/wsframe.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace ostra::devrelay {

std::string AcceptKey(std::string_view client_key) {
  // The fixed string the WebSocket handshake appends to the client's key before hashing.
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined(client_key);
  joined += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 of the 20-byte SHA-1 needs 4*((20+2)/3)=28 characters, plus one for the terminating NUL
  // that EVP_EncodeBlock writes. n is 28.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), n);
}

namespace {

// Unmask undoes a client frame's masking in place, eight bytes at a time.
void Unmask(unsigned char* p, size_t n, const unsigned char key[4]) {
  // The key is repeated twice so one 64-bit XOR covers eight bytes. Because i advances by 8, the
  // key stays in phase. The memcpy in and out uses the same byte order, so the result does not
  // depend on endianness.
  unsigned char key8[8];
  for (int i = 0; i < 8; i++) key8[i] = key[i % 4];
  uint64_t k;
  std::memcpy(&k, key8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  // The tail starts at a multiple of 8, so key[i % 4] continues the same phase.
  for (; i < n; i++) p[i] ^= key[i % 4];
}

}  // namespace

// Returns false with error untouched when more bytes are needed, and false with error set on a
// protocol violation. The length is decoded before the reserved bits are checked, so a bad frame
// is only reported once its extended length has arrived.
bool FrameParser::Next(Frame* out, std::string* error) {
  const size_t avail = buf_.size();
  if (avail < 2) return false;
  auto* p = reinterpret_cast<unsigned char*>(buf_.data());
  const bool fin = p[0] & 0x80;
  const uint8_t rsv = p[0] & 0x70;
  const uint8_t opcode = p[0] & 0x0F;
  const bool masked = p[1] & 0x80;
  uint64_t len = p[1] & 0x7F;
  size_t header = 2;
  if (len == 126) {
    if (avail < 4) return false;
    len = (uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (len == 127) {
    if (avail < 10) return false;
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | p[2 + i];
    header = 10;
  }
  if (rsv != 0) {
    *error = "reserved bits set";
    return false;
  }
  const bool control = opcode >= 8;
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose && opcode != kPing &&
      opcode != kPong) {
    *error = "unknown opcode " + std::to_string(opcode);
    return false;
  }
  if (control && (len > 125 || !fin)) {
    *error = "bad control frame";
    return false;
  }
  // Checked before the availability test, so an oversized frame fails as soon as its header is in,
  // without waiting for its payload.
  if (len > kMaxFramePayload) {
    *error = "frame too large";
    return false;
  }
  const size_t key_len = masked ? 4 : 0;
  if (avail < header + key_len + len) return false;
  unsigned char* payload = p + header + key_len;
  // Unmasks in place, once, just before the frame is dropped, so out->payload points at clear
  // bytes inside the buffer.
  if (masked) Unmask(payload, static_cast<size_t>(len), p + header);
  out->fin = fin;
  out->opcode = opcode;
  out->masked = masked;
  out->payload = std::string_view(reinterpret_cast<const char*>(payload), static_cast<size_t>(len));
  // Dropped bytes stay in place until the buffer is next fed.
  buf_.Drop(header + key_len + static_cast<size_t>(len));
  return true;
}

// Server frames always carry FIN and are never masked. A length of 300 is written as 126, 0x01,
// 0x2C.
void AppendFrameHeader(std::string* out, uint8_t opcode, uint64_t len) {
  out->push_back(static_cast<char>(0x80 | opcode));
  if (len <= 125) {
    out->push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out->push_back(126);
    out->push_back(static_cast<char>(len >> 8));
    out->push_back(static_cast<char>(len));
  } else {
    out->push_back(127);
    for (int i = 7; i >= 0; i--) out->push_back(static_cast<char>(len >> (8 * i)));
  }
}

void AppendFrame(std::string* out, uint8_t opcode, std::string_view payload) {
  AppendFrameHeader(out, opcode, payload.size());
  out->append(payload);
}

void AppendCloseFrame(std::string* out, uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code));
  // Two code bytes plus at most 123 reason bytes keep the payload within the 125-byte
  // control-frame limit.
  payload.append(reason.substr(0, 123));
  AppendFrame(out, kClose, payload);
}

}  // namespace ostra::devrelay
