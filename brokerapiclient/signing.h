// Request signing for the broker API: the seven-line canonical form of a
// request and the HMAC-SHA-512 "Authorization" value made from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brokerapiclient/url.h"
#include "internal/base/clock.h"

namespace ostra::brokerapiclient {

// FormatRFC1123Z formats t in the machine's local zone as
// "Mon, 02 Jan 2006 15:04:05 -0700" (English names, numeric zone).
std::string FormatRFC1123Z(TimePoint t);

// Canon returns the canonical lines of a request: date (at `now`), method in
// upper case, host without port in lower case, path, raw query, SHA-512 hex of
// the body, SHA-512 hex of empty input.
std::vector<std::string> Canon(std::string_view method, std::string_view body, const URL& url, TimePoint now);
// Canon with the current time of the real clock.
std::vector<std::string> Canon(std::string_view method, std::string_view body, const URL& url);

// JoinCanon joins canonical lines with single line feeds (none at the end).
std::string JoinCanon(const std::vector<std::string>& lines);

// Sign returns "Basic " + Base64(ikey + ":" + hex(HMAC-SHA-512(skey, canon))).
std::string Sign(std::string_view canon, std::string_view ikey, std::string_view skey);

}  // namespace ostra::brokerapiclient
