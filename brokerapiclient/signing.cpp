// Canonical request text and its signature.
#include "brokerapiclient/signing.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/local_time.h"

namespace ostra::brokerapiclient {

std::string FormatRFC1123Z(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The date line is built from seconds since the epoch, so any sub-second part of t is dropped.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the date line shows whole seconds, truncated.
  if (std::chrono::system_clock::from_time_t(secs) > t) secs--;
  const LocalTime local = LocalTimeOf(secs);
  const std::tm& tm = local.fields;
  // The offset is turned into minutes and its sign is split off, so zones with half or quarter
  // hours print correctly. Example: -12600 s becomes -210 min, printed as "-0330".
  long off = local.utc_offset_seconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  // The day and month names come from fixed tables, so the text is English whatever the C locale.
  // tm_year counts from 1900.
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::vector<std::string> Canon(std::string_view method, std::string_view body, const URL& url, TimePoint now) {
  std::string upper(method);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string host = url.Hostname();
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The body hash line is the only line that depends on the body. The last line is always the hash
  // of empty input.
  return {FormatRFC1123Z(now), upper, host, url.path, url.raw_query, HexEncode(Sha512(body)), HexEncode(Sha512(""))};
}

std::vector<std::string> Canon(std::string_view method, std::string_view body, const URL& url) {
  // This overload reads the real clock, so its date line depends on when it is called; the
  // four-argument form fixes the time for tests.
  return Canon(method, body, url, RealClock().Now());
}

std::string JoinCanon(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string Sign(std::string_view canon, std::string_view ikey, std::string_view skey) {
  std::string auth(ikey);
  auth += ':';
  // The HMAC is keyed by skey. ikey appears in clear text before the colon, and the pair is Base64
  // encoded as in HTTP Basic credentials.
  auth += HexEncode(HmacSha512(skey, canon));
  return "Basic " + Base64Encode(auth);
}

}  // namespace ostra::brokerapiclient
