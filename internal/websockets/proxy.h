// One relay session (Proxy): the relay's cookies (shared by all of the user's
// processes through the relay token store, with an announcement so that only
// one process sends the user to the browser at a time), the browser login
// through the local callback server, the session request, and the tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/browser/browser.h"
#include "internal/logutil/logger.h"
#include "internal/storage/stores.h"
#include "internal/websockets/cookies.h"
#include "internal/websockets/relayhttp.h"
#include "internal/websockets/relayurl.h"
#include "internal/websockets/tunnel.h"

namespace ostra::websockets {

// Connection types: SSH mode, ARC mode, TCP proxy.
inline constexpr unsigned kConnTypeSSH = 0;
inline constexpr unsigned kConnTypeARC = 1;
inline constexpr unsigned kConnTypeTCP = 2;

class InvalidURLError final : public ErrorImpl {
 public:
  explicit InvalidURLError(std::string message) : message(std::move(message)) {}
  std::string Text() const override { return "Invalid URL: " + message; }
  std::string message;
};

class AuthenticationError final : public ErrorImpl {
 public:
  AuthenticationError(int status, std::string text) : statusCode(status), responseText(std::move(text)) {}
  std::string Text() const override;
  int statusCode;
  std::string responseText;
};

class ForbiddenEndpointError final : public ErrorImpl {
 public:
  ForbiddenEndpointError(std::string relay, std::string host, std::string port)
      : relay(std::move(relay)), host(std::move(host)), port(std::move(port)) {}
  std::string Text() const override;
  std::string relay, host, port;
};

class InvalidCertificateEndpointError final : public ErrorImpl {
 public:
  InvalidCertificateEndpointError(std::string relay, std::string host, std::string port)
      : relay(std::move(relay)), host(std::move(host)), port(std::move(port)) {}
  std::string Text() const override;
  std::string relay, host, port;
};

extern const Error ErrAuthAborted;            // "Authentication aborted by client disconnect"
extern const Error ErrInvalidConnectionType;  // "Invalid connection type"

// websocketsProxy is what the TCP proxy uses of a relay session.
class websocketsProxy {
 public:
  virtual ~websocketsProxy() = default;
  virtual Error AbortAuth() = 0;
  virtual Error Dial(const std::string& hostport, unsigned type) = 0;
  virtual void SetPingInterval(Duration interval) = 0;
  virtual Error Tunnel(std::shared_ptr<BidirectionalPipe> pipe) = 0;
  // TunnelAsync starts the tunnel and returns; `done` gets what Tunnel would
  // return, once, on a thread of the tunnel's (it must not block). The
  // default runs Tunnel on the calling thread.
  virtual void TunnelAsync(std::shared_ptr<BidirectionalPipe> pipe, std::function<void(Error)> done) {
    done(Tunnel(std::move(pipe)));
  }
  // StopAuthentication makes the login that waits now, and every later one
  // (including a wait for another process's login), fail with
  // ErrAuthAborted: a closing TCP proxy must not send the user to a browser.
  virtual void StopAuthentication() = 0;
};

// ProxyOptions are seams for tests; the defaults are the program's.
struct ProxyOptions {
  // OpenTokenStore opens the relay token store ("" dir: the user's).
  std::function<Result<std::shared_ptr<storage::AuthTokenStorage>>()> open_token_store;
  // Callback server address ("" = the -http value).
  std::string callback_address;
  bool use_callback_address = false;
  // Poll interval while another process holds a valid announcement.
  Duration announce_poll = std::chrono::seconds(1);
  // Options handed to each tunnel.
  TunnelOptions tunnel;
};

class Proxy final : public websocketsProxy {
 public:
  // NewProxy checks and normalises the relay (https only, port 443 dropped).
  static Result<std::shared_ptr<Proxy>> NewProxy(const std::string& relay, const std::string& browser_command,
                                                 const std::string& origin, logutil::LoggerPtr logger,
                                                 ProxyOptions options = {});

  void SetPingInterval(Duration interval) override;
  // Authenticate runs one browser login through a callback server on `callback_address`.
  Error Authenticate(unsigned type, const std::string& callback_address);
  // GetCookieHeader returns the jar's cookies for the relay as "a=b; c=d".
  std::string GetCookieHeader() const;
  // AuthForArc makes sure the jar holds cookies that pass the relay's ARC check.
  Error AuthForArc(storage::AuthTokenStorage& store);
  // Dial authenticates as needed, creates a relay session for host:port and connects its tunnel.
  Error Dial(const std::string& hostport, unsigned type) override;
  // Tunnel runs the session's tunnel on the local endpoint until it ends.
  Error Tunnel(std::shared_ptr<BidirectionalPipe> pipe) override;
  // TunnelAsync runs the tunnel on the event loop, with no thread waiting for it.
  void TunnelAsync(std::shared_ptr<BidirectionalPipe> pipe, std::function<void(Error)> done) override;
  // AbortAuth aborts a login that is waiting for the browser (no effect otherwise).
  Error AbortAuth() override;
  void StopAuthentication() override;

  // Relay returns the current relay URL.
  URL Relay() const;
  // RelayKey is the relay's key in the token store (host, and port when not 443).
  std::string RelayKey() const;

  // Internal steps, public for tests.
  Error getAuthCookies(const std::string& callback_path, const std::string& port, unsigned type);
  Error getAuthToken(storage::AuthTokenStorage& store, unsigned type, const std::function<Error()>& validator);
  bool authAnnounceValid(const std::string& value) const;
  Result<std::string> createSession(const std::string& host, const std::string& port, unsigned type);
  Error startSession(const std::string& sid);
  Error arcCheck();

 private:
  Proxy() = default;

  mutable std::mutex relay_mu_;  // guards Relay_ (replaced by a login naming another relay)
  URL Relay_;
  URL Origin_;
  std::shared_ptr<browser::Browser> Browser_;
  std::shared_ptr<CookieJar> jar_;
  std::unique_ptr<RelayHTTPClient> client_;
  std::shared_ptr<websockets::Tunnel> tunnel_;  // the tunnel of the last session started
  std::string auth_token_;                      // serialised cookies of the last browser login
  Duration ping_interval_{0};
  std::mutex abort_mu_;           // guards abort_ctx_
  std::optional<Context> abort_ctx_;  // present only while a login waits for the browser
  bool auth_stopped_ = false;         // guarded by abort_mu_: StopAuthentication was called
  logutil::LoggerPtr logger_;
  ProxyOptions options_;
};

}  // namespace ostra::websockets
