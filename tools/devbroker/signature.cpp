// Checking the signature of a broker API request.
#include "tools/devbroker/signature.h"

#include <openssl/crypto.h>

#include <cctype>
#include <ctime>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/signing.h"
#include "internal/base/format.h"

namespace ostra::devbroker {
namespace {

// A request's Date may lie at most 300 seconds before or after `now`; both bounds are inclusive.
constexpr int64_t kMaxDateSkew = 300;

// "[::1]:443" becomes "::1" and "Example.com:8080" becomes "example.com". A bare IPv6 address such
// as "::1" has more than one colon and is kept whole.
std::string hostWithoutPort(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = close == std::string::npos ? h : h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

}  // namespace

Result<int64_t> ParseRFC1123Z(const std::string& text) {
  std::tm tm{};
  // %z takes a numeric zone such as -0700. The *end check below refuses any text that follows the
  // zone.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm);
  if (end == nullptr || *end != '\0') return Errorf("Date %q is not in RFC 1123 form with a numeric zone", text);
  const long offset = tm.tm_gmtoff;
  // timegm reads the fields as UTC, and the zone offset is then subtracted. "15:04:05 -0700" has
  // offset -25200, so the result is 22:04:05 UTC.
  return int64_t(timegm(&tm)) - offset;
}

Error CheckSignature(const SignedRequest& r, const std::string& ikey, const std::string& skey, int64_t now) {
  if (r.authorization.empty()) return NewError("missing Authorization");
  if (r.date.empty()) return NewError("missing Date");
  auto when = ParseRFC1123Z(r.date);
  if (!when) return when.error();
  if (*when < now - kMaxDateSkew || *when > now + kMaxDateSkew) return Errorf("Date %q is too far from now", r.date);
  std::string method = r.method;
  for (char& c : method) c = char(std::toupper(static_cast<unsigned char>(c)));
  namespace api = ostra::brokerapiclient;
  // The order is fixed and must match the signer's. The last line is always the hash of empty
  // input, whatever the request.
  const std::vector<std::string> canon = {
      r.date, method, hostWithoutPort(r.host), r.path, r.query,
      api::HexEncode(api::Sha512(r.body)), api::HexEncode(api::Sha512("")),
  };
  const std::string want = api::Sign(api::JoinCanon(canon), ikey, skey);
  // Comparing lengths first lets CRYPTO_memcmp compare equal-sized buffers, and it takes the same
  // time wherever the first difference lies.
  if (want.size() != r.authorization.size() || CRYPTO_memcmp(want.data(), r.authorization.data(), want.size()) != 0) {
    return NewError("Authorization does not match the request");
  }
  return Error();
}

}  // namespace ostra::devbroker
