// Whole-text matchers for the three patterns of the broker API's rules,
// written out by hand so that long inputs cannot exhaust the stack of a
// backtracking regular-expression engine:
//   kid:   ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$
//   ip:    ^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$
//   token: ^[A-Za-z0-9-_]*\.[A-Za-z0-9-_]*\.[A-Za-z0-9-_]*$
#pragma once

#include <string_view>

namespace ostra::brokerapiclient {

// MatchesKidPattern reports whether s is a UUID in its 36-character text form.
bool MatchesKidPattern(std::string_view s);
// MatchesIPv4Pattern reports whether s is four dot-separated groups of 1 to 3 digits.
bool MatchesIPv4Pattern(std::string_view s);
// MatchesCompactTokenPattern reports whether s is three dot-separated runs of
// URL-safe Base64 characters (each possibly empty).
bool MatchesCompactTokenPattern(std::string_view s);

}  // namespace ostra::brokerapiclient
