// Hand-written whole-text matchers for the broker API's patterns.
#include "brokerapiclient/patterns.h"

namespace ostra::brokerapiclient {
namespace {

// Only ASCII ranges are tested, so bytes outside ASCII never match.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
}

}  // namespace

// Dashes must sit at offsets 8, 13, 18 and 23, giving hex runs of 8-4-4-4-12; the length test
// comes first so the loop never reads past the text.
bool MatchesKidPattern(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// `run` counts digits in the current group and `groups` counts dots. A dot needs a non-empty run
// before it, and the end needs three dots plus a final run, so "1.2.3.4." and "1..2.3" fail.
// Values above 255 are not refused.
bool MatchesIPv4Pattern(std::string_view s) {
  int groups = 0;
  size_t run = 0;
  for (char c : s) {
    if (isDigit(c)) {
      if (++run > 3) return false;
    } else if (c == '.') {
      if (run == 0 || ++groups > 3) return false;
      run = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && run > 0;
}

// Only dots split runs, and runs may be empty, so ".." matches while "a.b" (one dot) and "a.b.c.d"
// (three) do not.
bool MatchesCompactTokenPattern(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      if (++dots > 2) return false;
    } else if (!isTokenChar(c)) {
      return false;
    }
  }
  return dots == 2;
}

}  // namespace ostra::brokerapiclient
