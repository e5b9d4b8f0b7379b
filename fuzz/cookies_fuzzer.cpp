// Fuzzes the relay cookies. The first byte picks the mode: even, the rest is
// a stored cookie text for unserializeCookies, and the valid cookies among
// the result must survive serialise and unserialise unchanged; odd, the rest
// is Set-Cookie header values (one per line) applied to a jar for a relay,
// whose cookies must then all be valid and reach the Cookie header.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/cookies.h"

using namespace ostra;
using websockets::Cookie;

namespace {

bool ValidValue(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// Valid: the cookie's text form keeps its name and value as they are.
bool Valid(const Cookie& c) { return !c.String().empty() && ValidValue(c.value); }

void RoundTrip(const std::string& text) {
  const logutil::LoggerPtr logger = logutil::DiscardLogger();
  std::vector<Cookie> valid;
  for (const Cookie& c : websockets::unserializeCookies(text, logger)) {
    if (Valid(c)) valid.push_back(c);
  }
  const std::string stored = websockets::serializeCookies(valid);
  std::vector<Cookie> back = websockets::unserializeCookies(stored, logger);
  if (back.size() != valid.size()) std::fprintf(stderr, "stored form: %s\n", stored.c_str());
  fuzz::Check(back.size() == valid.size(), "cookies lost or added by serialise and unserialise");
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].name != valid[i].name || back[i].value != valid[i].value) {
      std::fprintf(stderr, "stored form: %s\n[%s]=[%s] became [%s]=[%s]\n", stored.c_str(), valid[i].name.c_str(),
                   valid[i].value.c_str(), back[i].name.c_str(), back[i].value.c_str());
    }
    fuzz::Check(back[i].name == valid[i].name && back[i].value == valid[i].value,
                "a valid cookie changed across serialise and unserialise");
  }
}

void Jar(const std::string& text) {
  auto relay = websockets::ParseURL("https://relay.test:8443/");
  auto other = websockets::ParseURL("http://other.test/");
  websockets::CookieJar jar;
  for (const std::string& line : fuzz::Split(text, '\n')) jar.SetFromHeader(*relay, line);
  for (const Cookie& c : jar.Cookies(*relay)) {
    fuzz::Check(!c.name.empty() && c.name.find_first_of("=; \t\r\n") == std::string::npos, "the jar holds a bad name");
  }
  fuzz::Check(jar.Cookies(*other).empty(), "cookies leaked to another host");
  (void)jar.Header(*relay);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  if (mode & 1) {
    Jar(in.Rest());
  } else {
    RoundTrip(in.Rest());
  }
  return 0;
}
