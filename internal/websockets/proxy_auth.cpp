// Token acquisition shared by all of the user's processes: the stored
// cookies, the login announcement, validation, and the ARC check.
#include <unistd.h>

#include <charconv>

#include "internal/base/format.h"
#include "internal/config/build_info.h"
#include "internal/storage/datastore.h"
#include "internal/storage/process.h"
#include "internal/websockets/proxy.h"

namespace ostra::websockets {
namespace {

// Marks a stored value as a login announcement rather than cookies. getAuthToken writes it as this
// prefix, an RFC 3339 time, '|' and a pid.
constexpr const char* kAnnouncePrefix = "||||";
// An announcement dated further than this from now, in either direction, is no longer honoured, so
// another process may log in.
constexpr auto kAnnounceLifetime = std::chrono::seconds(300);

}  // namespace

// Drops the prefix without checking it. A value shorter than the prefix leaves an empty rest,
// which has no '|' and fails. The value is valid only when all three checks pass: exactly one '|',
// a time within 300 s of now, and an all-digit pid of a running process.
bool Proxy::authAnnounceValid(const std::string& value) const {
  std::string rest = value.substr(std::min(value.size(), std::string(kAnnouncePrefix).size()));
  size_t bar = rest.find('|');
  // A second '|' means extra fields, as in "||||t|42|x", and is rejected.
  if (bar == std::string::npos || rest.find('|', bar + 1) != std::string::npos) {
    logger_->Printf("Wrong number of parts in announcement, announcement invalid");
    return false;
  }
  auto when = ParseRFC3339(rest.substr(0, bar));
  if (!when.ok()) {
    logger_->Printf("Time parse failed, annoucement invalid");
    return false;
  }
  // A time far in the future (a clock set wrong) would otherwise keep the
  // announcement valid for ever, so the window applies both ways.
  auto age = std::chrono::system_clock::now() - *when;
  if (age > kAnnounceLifetime || age < -kAnnounceLifetime) {
    logger_->Printf("Announcement expired, announcement invalid");
    return false;
  }
  std::string pid_text = rest.substr(bar + 1);
  int pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // from_chars must consume all of the text, so "12x" stops at 'x' and fails, and empty text fails
  // too. An error from ProcessRunning counts as not running.
  if (ec == std::errc() && end == pid_text.data() + pid_text.size() && !pid_text.empty()) {
    auto running = storage::ProcessRunning(pid);
    if (running.ok() && *running) return true;
  }
  logger_->Printf("Pid expired, announcement invalid");
  return false;
}

Error Proxy::getAuthToken(storage::AuthTokenStorage& store, unsigned type, const std::function<Error()>& validator) {
  // The key stays the one of the relay asked for, even when a login names
  // another relay, so the announcement and the token share one record.
  const std::string key = RelayKey();
  bool fresh_login = false;
  for (;;) {
    std::string token;
    // A missing key reads as an empty token, meaning nothing is stored; any other store error ends
    // the call.
    auto got = store.GetToken(key);
    if (got.ok()) {
      token = *got;
    } else if (!Is(got.error(), storage::ErrKeyNotPresent)) {
      logger_->Printf("Error in GetToken: %v", got.error());
      return got.error();
    }
    const bool announcement = token.starts_with(kAnnouncePrefix);
    // A live announcement means a login is under way elsewhere. Poll until it turns into cookies
    // or lapses, checking before each sleep that StopAuthentication has not been called.
    if (announcement && authAnnounceValid(token)) {
      {
        std::lock_guard<std::mutex> lock(abort_mu_);
        if (auth_stopped_) return ErrAuthAborted;
      }
      RealClock().Sleep(options_.announce_poll);
      continue;
    }
    // `last` tracks the value this pass put or found in the record, so a refusal clears only that
    // value.
    std::string last = token;
    if (token.empty() || announcement) {
      std::string announce = Sprintf("||||%s|%d", FormatRFC3339(std::chrono::system_clock::now()), ::getpid());
      // ErrTransactionFailed is taken as the record having changed since it was read, so the loop
      // rereads it instead of logging in.
      if (Error err = store.SetTokenSafe(key, token, announce)) {
        if (Is(err, storage::ErrTransactionFailed)) {
          logger_->Printf("Failed to announce: superseded");
          continue;
        }
        return err;
      }
      last = announce;
      if (Error err = Authenticate(type, options_.callback_address)) {
        logger_->Printf("Error authenticating with relay: %s\n", err);
        (void)store.SetTokenSafe(key, announce, "");
        return err;
      }
      // Authenticate leaves the fresh cookies in auth_token_; they replace this process's
      // announcement in the shared record.
      if (Error err = store.SetTokenSafe(key, announce, auth_token_)) {
        logger_->Printf("Unexpected error in SetTokenSafe(): %v", err);
        return err;
      }
      last = auth_token_;
      fresh_login = true;
    } else {
      jar_->SetCookies(Relay(), unserializeCookies(token, logger_));
    }
    Error err = validator();
    if (!err) return {};
    logger_->Printf("Received error on validator(): %v", err);
    // Only an AuthenticationError counts as the relay refusing the cookies; any other error is
    // returned with the record untouched.
    if (!As<AuthenticationError>(err)) {
      logger_->Printf("Error creating the proxy session: %s", err);
      return err;
    }
    (void)store.SetTokenSafe(key, last, "");
    // After a fresh login a second refusal is returned rather than looping, so one call opens the
    // browser at most once. A refused stored token only leads to one more pass.
    if (fresh_login) return err;
  }
}

Error Proxy::arcCheck() {
  URL url = Relay();
  url.path = "/_cookie";
  url.raw_query = EncodeQuery(
      {{"path", "/"}, {"lport", "1"}, {"ver", config::kVersion}, {"plt", config::kPlatform}, {"v2", "1"}});
  // A transport failure is not an AuthenticationError, so getAuthToken returns it without clearing
  // the stored cookies.
  auto resp = client_->Get(url, {});
  if (!resp.ok()) {
    logger_->Printf("Failed to Get(\"%s\"): %v", url.String(), resp.error());
    return resp.error();
  }
  if (resp->status == 302) {
    auto location = ParseURL(resp->Header("Location"));
    if (!location.ok()) return location.error();
    if (location->host == "127.0.0.1:1" && location->path == "/") return {};
    return MakeError<AuthenticationError>(401, "");
  }
  logger_->Printf("resp.StatusCode != http.StatusFound: %d", resp->status);
  return MakeError<AuthenticationError>(static_cast<int>(resp->status), resp->body);
}

Error Proxy::AuthForArc(storage::AuthTokenStorage& store) {
  return getAuthToken(store, kConnTypeARC, [this] { return arcCheck(); });
}

}  // namespace ostra::websockets
