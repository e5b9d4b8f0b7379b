// Frame encoding and the bounded stream decoder of RPC messages.
#include "internal/rpcutil/framing.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/format.h"

namespace ostra::rpcutil {

namespace {

const char kHex[] = "0123456789abcdef";

// decodeUTF8 returns the code point at s[i] and its length, or length 0 for
// an invalid sequence (overlong forms, surrogates and values above U+10FFFF
// are invalid).
std::pair<uint32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  // The lead byte sets the length: 0xC0–0xDF gives 2, 0xE0–0xEF gives 3, 0xF0–0xF7 gives 4. ASCII
  // and continuation bytes get n = 0 and so count as invalid, as does a sequence that runs past
  // the end of s.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (c >= 0xF8 || n == 0 || i + n > s.size()) return {0, 0};
  // 0x7F >> n keeps only the lead byte's payload bits. For example, C3 A9 gives (0x03 << 6) | 0x29
  // = 0xE9.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Each entry is the smallest code point that needs that many bytes. A smaller value is an
  // overlong form: C0 AF decodes to 0x2F, which is below 0x80, so it is rejected.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// These are the four whitespace characters JSON allows between tokens.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, n] = decodeUTF8(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // A valid multi-byte sequence is copied unchanged rather than escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Pointers to the entries are sorted rather than copies of them, so keys come out in ascending
// byte order whatever order the Message iterates in. An empty message gives {"message":{}} and a
// line feed.
std::string EncodeFrame(const Message& m) {
  std::vector<const Message::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  // std::string compares bytes as unsigned values: ascending byte order.
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{\"message\":{";
  bool first = true;
  for (const auto* kv : items) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, kv->first);
    out.push_back(':');
    AppendJSONString(out, kv->second);
  }
  out += "}}\n";
  return out;
}

// Consumed bytes are erased only once they are at least half the buffer, which keeps the copying
// amortised. scan_ shifts by the same amount: with 100 bytes, start_ 60 and scan_ 80, the buffer
// keeps 40 bytes and scan_ becomes 20.
void FrameDecoder::Feed(std::string_view bytes) {
  // Drop consumed bytes once they make up most of the buffer.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

// Scanning resumes at scan_, so bytes scanned in earlier calls are never examined again. Only
// strings, escapes and bracket depth are tracked here; decodeValue does the full validation once
// the outer brace closes.
FrameDecoder::Outcome FrameDecoder::Next() {
  Outcome out;
  // failed_ is sticky: after one error, every later call returns it, even after valid bytes are
  // fed.
  if (failed_) {
    out.status = Status::kError;
    out.err = failed_;
    return out;
  }
  auto fail = [&](Error e) {
    failed_ = e;
    out.status = Status::kError;
    out.err = e;
    return out;
  };
  while (scan_ < buf_.size()) {
    char c = buf_[scan_];
    if (!in_value_) {
      // Moving start_ along with scan_ keeps blanks out of any frame's size and lets Feed drop
      // them.
      if (isBlank(c)) {
        start_ = ++scan_;
        continue;
      }
      if (c != '{') {
        // Characters that can begin some other JSON value get the not-an-object error; anything
        // else is an invalid character.
        if (c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          return fail(NewError("frame is not a JSON object"));
        }
        return fail(Errorf("invalid character %q looking for beginning of value", std::string(1, c)));
      }
      in_value_ = true;
      start_ = scan_;
    }
    ++scan_;
    // Size counts from the opening brace. The check fails on the first byte past kMaxFrameBytes,
    // so an unfinished frame never holds more than the cap plus one Feed.
    if (scan_ - start_ > kMaxFrameBytes) return fail(Errorf("frame larger than %d bytes", kMaxFrameBytes));
    // Inside a string, brackets do not count, and the byte after a backslash is skipped, so \"
    // does not end the string.
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      // Objects and arrays share one depth; the frame's own brace is level 1.
      if (++depth_ > kMaxFrameNesting) return fail(Errorf("frame nested deeper than %d levels", kMaxFrameNesting));
    } else if (c == '}' || c == ']') {
      // Depth back at zero means one whole value lies in [start_, scan_). start_ moves past it,
      // and any bytes after it wait for the next call.
      if (--depth_ == 0) {
        std::string_view text(buf_.data() + start_, scan_ - start_);
        in_value_ = false;
        start_ = scan_;
        Outcome got = decodeValue(text);
        if (got.status == Status::kError) failed_ = got.err;
        return got;
      }
    }
  }
  // Everything scanned so far is whitespace or an unfinished value; the
  // size check above bounds the latter.
  return out;
}

// Parsing does not throw: a parse error yields a discarded value. Text such as "{]" passes the
// bracket scan (depth returns to 0) and fails only here.
FrameDecoder::Outcome FrameDecoder::decodeValue(std::string_view text) {
  Outcome out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    out.status = Status::kError;
    out.err = NewError("malformed JSON in frame");
    return out;
  }
  out.status = Status::kFrame;
  auto it = j.find("message");
  // A missing or null "message" is a frame without a message, not an error.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) {
    out.status = Status::kError;
    out.err = Errorf("frame member \"message\" is a %s, not an object", std::string(it->type_name()));
    return out;
  }
  Message m;
  for (const auto& item : it->items()) {
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    if (!value.is_string()) {
      out.status = Status::kError;
      out.err = Errorf("value of %q in frame is a %s, not a string", key, std::string(value.type_name()));
      return out;
    }
    m[key] = value.get<std::string>();
  }
  out.message = std::move(m);
  return out;
}

}  // namespace ostra::rpcutil
