// Relay session set-up: NewProxy, the browser login, the session request,
// the tunnel, and the error types of a relay session.
#include "internal/websockets/proxy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/config/build_info.h"
#include "internal/config/values.h"
#include "internal/httpserver/server.h"
#include "internal/storage/directory.h"
#include "internal/zpxclient/zpxclient.h"

namespace ostra::websockets {

// Returned by Authenticate when StopAuthentication has already run, or when the login context was
// cancelled while waiting for the browser callback.
const Error ErrAuthAborted = NewError("Authentication aborted by client disconnect");
// Returned by getAuthCookies for any type other than SSH, TCP or ARC, and by Dial for any type
// other than SSH or TCP.
const Error ErrInvalidConnectionType = NewError("Invalid connection type");

// Message for a /proxy response whose status is neither 200, 403 nor 525; createSession passes the
// status and the response body.
std::string AuthenticationError::Text() const {
  return Sprintf("[ostralink] Authentication failed: Received code %d with text: %s", statusCode, responseText);
}

// Message for a 403 from /proxy; relay is the relay URL text at the time of the request.
std::string ForbiddenEndpointError::Text() const {
  return Sprintf("[ostralink] Connection failure: connection to %s:%s via %s forbidden. Wrong host/port?", host, port,
                 relay);
}

// Message for a 525 from /proxy, with the same fields as the 403 case.
std::string InvalidCertificateEndpointError::Text() const {
  return Sprintf(
      "[ostralink] Connection failure: connection to %s:%s via %s has an invalid or untrusted endpoint certificate.",
      host, port, relay);
}

namespace {

// Wraps a message in InvalidURLError; NewProxy, Authenticate and startSession report every bad
// relay or origin through it.
Error InvalidURL(std::string message) { return MakeError<InvalidURLError>(std::move(message)); }

// Default opener for options.open_token_store: a relay data store in the user storage directory
// under .ostralink/relaystorage. A failure to find the directory or to open the store is returned
// unchanged.
Result<std::shared_ptr<storage::AuthTokenStorage>> OpenUserTokenStore(const logutil::LoggerPtr& logger) {
  auto dir = storage::GetUserStorageDirectory({".ostralink", "relaystorage"});
  if (!dir.ok()) return dir.error();
  auto store = storage::GetRelayDataStore(*dir, logger);
  if (!store.ok()) return store.error();
  return std::shared_ptr<storage::AuthTokenStorage>(std::make_shared<storage::RelayDataStore>(std::move(*store)));
}

}  // namespace

Result<std::shared_ptr<Proxy>> Proxy::NewProxy(const std::string& relay, const std::string& browser_command,
                                               const std::string& origin, logutil::LoggerPtr logger,
                                               ProxyOptions options) {
  if (relay.empty() || origin.empty()) return InvalidURL("relay and origin can't be empty");
  auto url = ParseURL(relay);
  if (!url.ok()) return InvalidURL(url.error().Text());
  if (url->scheme.empty()) {
    url = ParseURL("https://" + relay);
    if (!url.ok()) return InvalidURL(url.error().Text());
  }
  if (url->scheme != "https") return InvalidURL(Sprintf("relay scheme %s invalid: must be https", url->String()));
  // An explicit port 443 is dropped from host. An IPv6 hostname, which contains ':', gets its
  // brackets back so that host stays parseable.
  if (url->Port() == "443") url->host = url->Hostname().find(':') != std::string::npos ? "[" + url->Hostname() + "]" : url->Hostname();
  auto origin_url = ParseURL(origin);
  if (!origin_url.ok()) return InvalidURL(origin_url.error().Text());

  std::shared_ptr<Proxy> p(new Proxy());
  p->Relay_ = *url;
  p->Origin_ = *origin_url;
  // A custom browser command is passed as one argument vector element, so the whole string is a
  // single element.
  if (!browser_command.empty()) {
    p->Browser_ = std::make_shared<browser::Custom>(std::vector<std::string>{browser_command});
  } else {
    p->Browser_ = std::make_shared<browser::Default>();
  }
  p->jar_ = std::make_shared<CookieJar>();
  // client_ and the proxy share jar_, so cookies that Authenticate stores in the jar are the ones
  // the client holds.
  p->client_ = std::make_unique<RelayHTTPClient>(config::Insecure(), p->jar_);
  p->logger_ = logutil::ForkLoggerWithPrefix(logger, "[websocket_proxy] ");
  // Unless the caller asked for its own callback address, the http flag value replaces whatever
  // callback_address held.
  if (!options.use_callback_address) options.callback_address = config::Flags().http;
  // The default opener captures the prefixed logger by value, so it does not need the proxy to be
  // alive.
  if (!options.open_token_store) {
    auto store_logger = p->logger_;
    options.open_token_store = [store_logger] { return OpenUserTokenStore(store_logger); };
  }
  p->options_ = std::move(options);
  return p;
}

// Only stored here; startSession applies it to each new tunnel when it is non-zero, so it must be
// set before Dial to take effect.
void Proxy::SetPingInterval(Duration interval) { ping_interval_ = interval; }

// Read under relay_mu_ because Authenticate may replace Relay_ with a relay sent by the server;
// callers get a copy.
URL Proxy::Relay() const {
  std::lock_guard<std::mutex> lock(relay_mu_);
  return Relay_;
}

std::string Proxy::RelayKey() const { return Relay().host; }

std::string Proxy::GetCookieHeader() const { return jar_->Header(Relay()); }

// The cookie path depends on the type. The query carries the embedded server's callback path and
// port, along with version and platform. A browser that fails to open ends the login with that
// error.
Error Proxy::getAuthCookies(const std::string& callback_path, const std::string& port, unsigned type) {
  std::string cookie_path;
  if (type == kConnTypeSSH || type == kConnTypeTCP) {
    cookie_path = "/cookie";
  } else if (type == kConnTypeARC) {
    cookie_path = "/_cookie";
  } else {
    return ErrInvalidConnectionType;
  }
  URL url = Relay();
  url.path = cookie_path;
  url.raw_query = EncodeQuery(
      {{"path", callback_path}, {"lport", port}, {"ver", config::kVersion}, {"plt", config::kPlatform}, {"v2", "1"}});
  logger_->Printf("Opening browser to %s\n", url.String());
  if (Error err = Browser_->Open(url.String(), logger_)) {
    logger_->Printf("Error opening browser: %s\n", err);
    return err;
  }
  return {};
}

// Order matters: start the local server, make the login cancellable, open the browser, wait for
// the callback, then take the relay and cookies from the values the callback received.
Error Proxy::Authenticate(unsigned type, const std::string& callback_address) {
  {
    std::lock_guard<std::mutex> lock(abort_mu_);
    if (auth_stopped_) return ErrAuthAborted;
  }
  // A channel with capacity 0 through which the server hands over the callback's values.
  auto params = MakeChan<httpserver::Values>(0);
  auto server = httpserver::Server::NewServer(params, callback_address, logger_);
  if (Error err = server->Start()) return err;
  Context login = Context::WithCancel(Context::Background());
  // Runs on every return after the server has started. It clears abort_ctx_, so a later AbortAuth
  // no longer touches a finished login, and then closes the server.
  struct Cleanup {
    Proxy* p;
    httpserver::Server* server;
    ~Cleanup() {
      {
        std::lock_guard<std::mutex> lock(p->abort_mu_);
        p->abort_ctx_.reset();
      }
      p->logger_->Printf("Shutting down embedded server.");
      if (Error err = server->Close()) p->logger_->Printf("Error shutting down embedded server: %s\n", err);
    }
  } cleanup{this, server.get()};

  // The login can be aborted from the moment the browser may open: an abort
  // that came while the browser was being opened would otherwise be lost and
  // the login would wait for a sign-in nobody wants any more.
  {
    std::lock_guard<std::mutex> lock(abort_mu_);
    abort_ctx_ = login;
    if (auth_stopped_) login.Cancel();
  }
  if (Error err = getAuthCookies(server->GetCallbackPath(), server->GetPort(), type)) {
    logger_->Printf("Error getting auth tokens: %s\n", err);
    return err;
  }
  // Fails both on cancellation and on a callback without data; login.Cancelled() tells the two
  // cases apart.
  Result<httpserver::Values> got = server->WaitForCallback(login);
  if (!got.ok()) {
    if (login.Cancelled()) {
      logger_->Printf("Aborting authentication");
      return ErrAuthAborted;
    }
    logger_->Printf("Browser callback closed without sending data.");
    return httpserver::ErrNoCallback;
  }
  std::vector<Cookie> cookies;
  URL relay = Relay();
  for (const auto& [name, values] : *got) {
    // Only the first "relay" value is used. A non-https relay fails the whole login before
    // anything is stored.
    if (name == "relay") {
      if (values.empty()) continue;
      auto url = ParseURL(values.front());
      if (!url.ok()) return InvalidURL(url.error().Text());
      if (url->scheme != "https") {
        return InvalidURL(Sprintf("server-provided relay url %s invalid: must be https", url->String()));
      }
      relay = *url;
      continue;
    }
    for (const auto& value : values) {
      // Every value of every other name becomes a cookie. A name for which Cookie::String comes
      // out empty is skipped.
      Cookie c{name, value, true, true};
      if (c.String().empty()) {
        logger_->Printf("Skipping auth token with an invalid name: %q", name);
        continue;
      }
      // Control bytes (CR and LF above all) could end a header line early
      // and add header fields of the sender's choosing; no relay sends them.
      if (HasControlBytes(value)) {
        logger_->Printf("Skipping auth token with control characters in its value: %q", name);
        continue;
      }
      cookies.push_back(c);
      // Only the token's length is logged; for example, a 5-byte value logs "*****".
      logger_->Printf("Received auth token: %s: %s\n", name, std::string(value.size(), '*'));
    }
  }
  {
    // Relay_ changes only after every value has passed its checks. Without a "relay" value it
    // keeps the current relay.
    std::lock_guard<std::mutex> lock(relay_mu_);
    Relay_ = relay;
  }
  jar_->SetCookies(relay, cookies);
  auth_token_ = serializeCookies(cookies);
  return {};
}

// The host goes under "host" for SSH and under "vrip" for TCP; any other type sends only the port.
// On a 200 the body is returned as the session id.
Result<std::string> Proxy::createSession(const std::string& host, const std::string& port, unsigned type) {
  logger_->Printf("Creating proxy connection for %s:%s\n", host, port);
  URL url = Relay();
  url.path = "/proxy";
  std::vector<std::pair<std::string, std::string>> query;
  if (type == kConnTypeSSH) query.emplace_back("host", host);
  if (type == kConnTypeTCP) query.emplace_back("vrip", host);
  query.emplace_back("port", port);
  query.emplace_back("ver", config::kVersion);
  query.emplace_back("plt", config::kPlatform);
  url.raw_query = EncodeQuery(query);
  auto resp = client_->Get(url, {{"User-Agent", config::kUserAgent}});
  if (!resp.ok()) {
    logger_->Printf("Error when requesting %s: %s\n", "/proxy", resp.error());
    auto* transport = As<TransportError>(resp.error());
    // A certificate failure in the transport is also reported through zpxclient; the result of
    // that report is ignored.
    if (transport && transport->certificate) {
      (void)zpxclient::SendErrorCode(zpxclient::CertificateErrorCode, logger_);
    }
    return resp.error();
  }
  const std::string relay_text = Relay().String();
  switch (resp->status) {
    case 200:
      return resp->body;
    case 403:
      (void)zpxclient::SendErrorCode(zpxclient::ForbiddenEndpointCode, logger_);
      return MakeError<ForbiddenEndpointError>(relay_text, host, port);
    case 525:
      (void)zpxclient::SendErrorCode(zpxclient::EndpointCertificateErrorCode, logger_);
      return MakeError<InvalidCertificateEndpointError>(relay_text, host, port);
    default:
      return MakeError<AuthenticationError>(static_cast<int>(resp->status), resp->body);
  }
}

// Builds a fresh tunnel on each call. The relay may have been replaced by Authenticate, so its
// scheme is checked again before it becomes wss with path /connect and no query.
Error Proxy::startSession(const std::string& sid) {
  tunnel_ = websockets::Tunnel::NewTunnel(logger_, options_.tunnel);
  if (ping_interval_ != Duration::zero()) tunnel_->SetPingInterval(ping_interval_);
  URL relay = Relay();
  if (relay.scheme != "https") return InvalidURL(Sprintf("relay scheme %s invalid: must be https", relay.String()));
  URL ws = relay;
  ws.scheme = "wss";
  ws.path = "/connect";
  ws.raw_query.clear();
  websocket::Header headers = {{"Origin", Origin_.String()},
                               {"Cookie", serializeCookies(jar_->Cookies(relay))},
                               {"User-Agent", config::kUserAgent}};
  return tunnel_->Dial(ws.String(), headers, sid);
}

Error Proxy::Dial(const std::string& hostport_in, unsigned type) {
  // A host without ':' gets port 22; for example, "db" becomes "db:22".
  if (type != kConnTypeSSH && type != kConnTypeTCP) return ErrInvalidConnectionType;
  std::string hostport = hostport_in;
  if (hostport.find(':') == std::string::npos) hostport += ":22";
  auto split = SplitHostPort(hostport);
  if (!split.ok()) {
    logger_->Printf("Invalid host:port: %s", split.error());
    return split.error();
  }
  // Plain copies: the validator lambda captures them, and clang 14 cannot capture structured bindings.
  const std::string host = split->first;
  const std::string port = split->second;
  auto store = options_.open_token_store();
  if (!store.ok()) {
    logger_->Printf("Unable to get auth token store: %v", store.error());
    // Dial may run on a worker task: end the process without running static
    // destructors under the other threads' feet. The log writes straight to
    // its file; only the C streams need flushing.
    std::fflush(nullptr);
    ::_exit(1);
  }
  std::string sid;
  // The validator creates a session and stores its id in sid; sid is read only when getAuthToken
  // returns no error.
  Error err = getAuthToken(**store, type, [&]() -> Error {
    auto session = createSession(host, port, type);
    if (!session.ok()) return session.error();
    sid = *session;
    return {};
  });
  if (err) return err;
  logger_->Printf("Starting session: %s", sid);
  logger_->Printf("Dialing the connection to %s:%s", host, port);
  if (Error start = startSession(sid)) {
    logger_->Printf("Error starting the proxy session: %s", start);
    return start;
  }
  return {};
}

// Needs a successful Dial first, since that sets tunnel_.
Error Proxy::Tunnel(std::shared_ptr<BidirectionalPipe> pipe) {
  if (!tunnel_) return NewError("no relay session: Dial first");
  return tunnel_->Start(std::move(pipe));
}

void Proxy::TunnelAsync(std::shared_ptr<BidirectionalPipe> pipe, std::function<void(Error)> done) {
  // Without a session, done is called at once on the caller's thread instead of from the tunnel.
  if (!tunnel_) return done(NewError("no relay session: Dial first"));
  tunnel_->StartAsync(std::move(pipe), std::move(done));
}

// Permanent: any later Authenticate returns ErrAuthAborted at once, and a login already registered
// in abort_ctx_ is cancelled.
void Proxy::StopAuthentication() {
  std::lock_guard<std::mutex> lock(abort_mu_);
  auth_stopped_ = true;
  if (abort_ctx_) abort_ctx_->Cancel();
}

// Cancels only a login in progress and leaves auth_stopped_ unset, so a later Authenticate still
// runs; it always returns no error.
Error Proxy::AbortAuth() {
  logger_->Printf("Asked to abort session...");
  std::lock_guard<std::mutex> lock(abort_mu_);
  if (abort_ctx_) abort_ctx_->Cancel();
  return {};
}

}  // namespace ostra::websockets
