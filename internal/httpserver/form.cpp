// Query and form parsing (see form.h).
#include "internal/httpserver/form.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"

namespace ostra::httpserver {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Only valid after IsHex: a letter is lower-cased and offset from 'a', e.g. 'B' gives 'b' - 'a' +
// 10 = 11.
int Unhex(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); }

// MediaType returns the lower-case media type of a Content-Type value.
Result<std::string> MediaType(std::string_view value) {
  // With no ';' find returns npos and the whole value is kept, e.g. " Text/HTML; charset=utf-8"
  // becomes "text/html".
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty()) return NewError("mime: no media type");
  if (type.find('/') == std::string_view::npos) return NewError("mime: expected slash after first token");
  std::string out;
  for (char c : type) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must exist: for "%4" (size 2, i = 0), 0 + 2 >= 2 fails; the quoted text is
      // clipped at the end by substr.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return NewError(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      // Skips the two digits; the loop's ++i steps past the second.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A bad pair is skipped and parsing goes on, so *out gets every good pair while only the first
// error is returned; "a&b=1&b=2" gives a = [""] and b = ["1", "2"].
Error ParseQuery(std::string_view query, Values* out) {
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Once no '&' is left the rest is emptied to end the loop, so a trailing "&" adds no empty
    // pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    (*out)[*key].push_back(std::move(*value));
  }
  return first;
}

Error ParseForm(const Request& req, Values* out) {
  Error err;
  // A body is read only for these methods; a missing Content-Type counts as
  // application/octet-stream, which leaves the body unparsed without error.
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    std::string content_type = req.HeaderValue("Content-Type");
    Result<std::string> type = MediaType(content_type.empty() ? "application/octet-stream" : content_type);
    if (!type.ok()) {
      err = type.error();
    } else if (*type == "application/x-www-form-urlencoded") {
      err = req.body_too_large ? NewError("http: POST too large") : ParseQuery(req.body, out);
    }
  }
  Values query;
  Error query_err = ParseQuery(req.raw_query, &query);
  // An error from the body outranks one from the query, but the query's values are merged either
  // way.
  if (!err) err = query_err;
  // Query values are appended after any body values of the same name, so body values come first.
  for (auto& [name, values] : query) {
    auto& all = (*out)[name];
    all.insert(all.end(), values.begin(), values.end());
  }
  return err;
}

}  // namespace ostra::httpserver
