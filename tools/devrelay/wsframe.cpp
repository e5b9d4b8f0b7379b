// WebSocket framing of the development relay (server side).
#include "tools/devrelay/wsframe.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ostra::devrelay {

std::string AcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined(client_key);
  joined += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), n);
}

bool FrameParser::Next(Frame* out, std::string* error) {
  const size_t avail = buf_.size() - pos_;
  if (avail < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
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
  if (len > kMaxFramePayload) {
    *error = "frame too large";
    return false;
  }
  const size_t key_len = masked ? 4 : 0;
  if (avail < header + key_len + len) return false;
  const unsigned char* key = p + header;
  const char* payload = reinterpret_cast<const char*>(p + header + key_len);
  out->fin = fin;
  out->opcode = opcode;
  out->masked = masked;
  out->payload.assign(payload, len);
  if (masked) {
    for (size_t i = 0; i < len; i++) out->payload[i] = static_cast<char>(out->payload[i] ^ key[i % 4]);
  }
  pos_ += header + key_len + len;
  // Compact once the consumed prefix dominates, so the buffer stays small.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20) && pos_ > buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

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
  payload.append(reason.substr(0, 123));
  AppendFrame(out, kClose, payload);
}

}  // namespace ostra::devrelay
