// The configuration server: start and stop, the peer check at accept, the
// request checks and the five route handlers.
#include "internal/configlistener/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/broker/broker.h"
#include "internal/broker/key_entry.h"
#include "internal/config/build_info.h"
#include "internal/configlistener/peer_uid.h"
#include "internal/configlistener/register_command.h"
#include "internal/configlistener/request_guard.h"
#include "internal/httpserver/form.h"

namespace ostra::configlistener {

using httpserver::PlainError;
using httpserver::Request;
using httpserver::Response;

namespace {

// emptyAnswer sets a status with an empty body.
void emptyAnswer(Response& res, int status) {
  // Used where the reason for a refusal goes only to the log and the client gets just the status.
  res.status = status;
  res.body.clear();
}

// splitAddr splits "a.b.c.d:port".
bool splitAddr(const std::string& addr, std::string* host, uint16_t* port) {
  std::string h, p;
  // A truthy result from SplitHostPort is treated as failure. Capping the port text at five digits
  // keeps n at or below 99999, so the sum cannot overflow before the range check.
  if (httpserver::SplitHostPort(addr, &h, &p) || p.empty() || p.size() > 5) return false;
  unsigned long n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

Result<html::TemplateSet> getConfirmationTemplate() {
  // This is the default loader. Route calls it through load_templates_ on every confirmation
  // request, so each request parses the pages afresh.
  return html::TemplateSet::ParseEmbedded({"html/confirmation.gohtml", "html/base.gohtml"});
}

// The callbacks given to the HTTP server capture this. The object must therefore not move, which
// is why copying is deleted and construction goes through NewHTTP. The peer check is installed
// here, so it is in place before Start accepts anything.
HTTPConfigServer::HTTPConfigServer(configReadWriter* tcpProxy, logutil::LoggerPtr logger)
    : load_templates_(getConfirmationTemplate), clock_(&RealClock()) {
  base_.tcpProxy = tcpProxy;
  // A null logger becomes a discarding one, so the handlers can always log without checking.
  base_.logger = logger ? std::move(logger) : logutil::DiscardLogger();
  base_.server = std::make_unique<httpserver::HTTPServer>(
      [this](const Request& req, Response& res) { Route(req, res); }, base_.logger);
  base_.server->SetRequestTimeout(kRequestTimeout);
  base_.server->SetMaxConnsPerPeer(kMaxConnsPerUID);
  base_.server->SetPeerCheck([this](int fd, const std::string& remote) { return checkPeer(fd, remote); });
  // Serve is reached through serveCallback, which Start runs on its own thread with the listener
  // it bound.
  base_.serveCallback = [this](httpserver::Listener* l) { return base_.server->Serve(l); };
}

std::unique_ptr<HTTPConfigServer> HTTPConfigServer::NewHTTP(configReadWriter* tcpProxy, logutil::LoggerPtr logger) {
  // The constructor is private, so std::make_unique cannot reach it and plain new is used.
  return std::unique_ptr<HTTPConfigServer>(new HTTPConfigServer(tcpProxy, std::move(logger)));
}

// The serving thread calls back into this object, so it must be joined before any member is
// destroyed. Stop does that, and it returns at once if it already ran.
HTTPConfigServer::~HTTPConfigServer() { Stop(); }

void HTTPConfigServer::SetPortRange(uint16_t min, uint16_t max) {
  base_.portMin = min;
  base_.portMax = max;
}

void HTTPConfigServer::SetTemplateLoader(TemplateLoader loader) { load_templates_ = std::move(loader); }

uint16_t HTTPConfigServer::Port() const {
  // Route calls Port from the serving thread while Start may still be writing port_, hence the
  // lock.
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

Error HTTPConfigServer::Start() {
  // If portMin is greater than portMax the loop never runs and this error is what Start returns.
  Error last = NewError("empty port range");
  // The counter is 32-bit so that a range ending at 65535 stops. A 16-bit counter would wrap to 0
  // after 65535 and keep trying ports.
  for (uint32_t port = base_.portMin; port <= base_.portMax; ++port) {
    auto l = httpserver::Listener::Listen(Sprintf("127.0.0.1:%d", port));
    if (!l) {
      last = l.error();
      continue;
    }
    base_.netListener = std::move(*l);
    // The port bound, not the one asked for: they differ when the system chose it.
    const uint16_t bound = base_.netListener->Port();
    base_.logger->Printf("Local configuration server listening on 127.0.0.1:%d\n", bound);
    // The lock is held while the thread starts, so Stop cannot take serve_task_ before it is
    // assigned.
    std::lock_guard<std::mutex> lock(mu_);
    port_ = bound;
    try {
      // The thread receives a raw pointer to netListener. Stop resets the listener only after this
      // thread has been joined.
      serve_task_ = std::thread([this] { (void)base_.serveCallback(base_.netListener.get()); });
    } catch (const std::system_error& e) {
      // No thread to serve on (a task limit): the caller hears of it.
      base_.netListener.reset();
      // After a failed thread start, Port reports 0 as it did before Start.
      port_ = 0;
      return Errorf("cannot start the configuration server's task: %s", e.what());
    }
    return {};
  }
  // last holds the error from the highest port tried, or "empty port range".
  base_.logger->Printf("Error listening: %s\n", last);
  return last;
}

Error HTTPConfigServer::Stop() {
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second Stop, including the one in the destructor, returns here without touching the server
    // again.
    if (stopped_) return {};
    stopped_ = true;
    // The thread is moved out so it is joined after mu_ is released. Route takes mu_ through Port,
    // so joining while holding mu_ could block the very request the join waits on.
    task = std::move(serve_task_);
  }
  // Close must come first: Serve returns only once the server is closed, and until then the join
  // would not return.
  base_.server->Close();
  if (task.joinable()) task.join();
  // The listener is released only after the thread that served on it has ended.
  base_.netListener.reset();
  return {};
}

// checkPeer runs when a connection is accepted, before any of its bytes is
// read: another local user's process must not change or read this user's
// registration, nor spend this server's resources on a request.
httpserver::PeerVerdict HTTPConfigServer::checkPeer(int fd, const std::string& remote_addr) {
  // A verdict with no refuse_status admits the connection. Its key groups connections for the
  // per-peer limit set by SetMaxConnsPerPeer.
  httpserver::PeerVerdict v;
  std::string peer_host;
  uint16_t peer_port = 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char local_ip[INET_ADDRSTRLEN] = {};
  // The local address and port of the accepted socket are needed, together with the peer's, to
  // find this connection's owner. Any failure, or an address that is not IPv4, refuses with 403.
  if (!splitAddr(remote_addr, &peer_host, &peer_port) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &local.sin_addr, local_ip, sizeof local_ip) == nullptr) {
    v.refuse_status = 403;
    v.refuse_body = "forbidden: unknown peer\n";
    v.log = Sprintf("refused connection: unreadable peer address %q", remote_addr);
    return v;
  }
  // The lookup uses both ends of the connection, since the peer port alone could match sockets on
  // other local addresses.
  auto uid = LoopbackPeerUID(peer_host, peer_port, local_ip, ntohs(local.sin_port));
  if (!uid) {
    v.refuse_status = 403;
    v.refuse_body = "forbidden: unknown peer\n";
    v.log = Sprintf("refused connection from %s: %v", remote_addr, uid.error());
    return v;
  }
  // Only processes running with this server's effective uid are admitted.
  if (*uid != ::geteuid()) {
    // The key is filled in on refusal too, so the refusal carries the uid it concerns.
    v.key = Sprintf("uid %d", *uid);
    v.refuse_status = 403;
    v.refuse_body = "forbidden: connection from another user\n";
    v.log = Sprintf("refused connection from %s: connection of uid %d", remote_addr, *uid);
    return v;
  }
  // Every connection of one user shares a key such as "uid 1000", so kMaxConnsPerUID counts per
  // user rather than per connection.
  v.key = Sprintf("uid %d", *uid);
  return v;
}

void HTTPConfigServer::Route(const Request& req, Response& res) {
  // A page of another site that a rebinding DNS name points at 127.0.0.1 still sends its own Host.
  if (std::string why = checkHost(req, Port()); !why.empty()) {
    // The Host check runs before the path lookup, so a wrong Host gets 403 even on unknown paths.
    base_.logger->Printf("refused request for %s: %s", req.path, why);
    PlainError(res, 403, "forbidden: " + why + "\n");
    return;
  }
  using Member = void (HTTPConfigServer::*)(const Request&, Response&);
  struct RouteEntry {
    const char* path;
    const char* method;
    OriginPolicy origins;
    Member handler;
  };
  // Paths match exactly: "/register/" is not "/register" and ends in 404.
  static const RouteEntry kRoutes[] = {
      {"/register", "POST", OriginPolicy::kSelf, &HTTPConfigServer::registerWithKVRHandler},
      {"/confirm_registration", "POST", OriginPolicy::kAny, &HTTPConfigServer::showRegistrationConfirmationHandler},
      {"/status", "GET", OriginPolicy::kAny, &HTTPConfigServer::statusHandler},
      {"/clear", "POST", OriginPolicy::kSelfOrRelay, &HTTPConfigServer::clearHandler},
      {"/save-private-key", "POST", OriginPolicy::kSelfOrRelay, &HTTPConfigServer::savePrivateKeyHandler},
  };
  for (const auto& r : kRoutes) {
    if (req.path != r.path) continue;
    // A known path with the wrong method gets 405 before any Origin check and before the proxy is
    // read.
    if (req.method != r.method) return emptyAnswer(res, 405);
    // The relay origin is read from the proxy on each request, so a new registration or a clear
    // takes effect on the next request.
    const std::string relay = r.origins == OriginPolicy::kSelfOrRelay ? registeredRelayOrigin() : "";
    if (std::string why = checkOrigin(req, r.origins, relay); !why.empty()) {
      base_.logger->Printf("refused request for %s from origin %q: %s", req.path, req.HeaderValue("Origin"), why);
      PlainError(res, 403, "forbidden: " + why + "\n");
      return;
    }
    // A route's handler runs only after both the Host and the Origin checks have passed.
    return (this->*r.handler)(req, res);
  }
  // Only paths absent from the table reach this.
  httpserver::NotFound(res);
}

std::string HTTPConfigServer::registeredRelayOrigin() {
  // If reading the registration fails, the result is "", so kSelfOrRelay routes accept only the
  // server's own pages.
  auto target = base_.tcpProxy->GetTargetBroker();
  return target ? relayOrigin(*target) : "";
}

void HTTPConfigServer::registerWithKVRHandler(const Request& req, Response& res) {
  const std::string type = req.HeaderValue("Content-Type");
  // The comparison is exact and case-sensitive: "application/json;charset=utf-8" without the
  // space, or "Application/JSON", is refused with 400.
  if (type != "application/json" && type != "application/json; charset=utf-8") {
    base_.logger->Printf("unsupported content-type");
    return emptyAnswer(res, 400);
  }
  auto cmd = newRegisterCommandFromRequest(req);
  if (!cmd) {
    const std::string text = Sprintf("registration failed: %v\n", cmd.error());
    base_.logger->Printf("%s", text);
    return PlainError(res, 400, text);
  }
  auto target = broker::ParseURL(cmd->kvr);
  if (!target) {
    const std::string text = Sprintf("registration failed: %v\n", target.error());
    base_.logger->Printf("%s", text);
    return PlainError(res, 400, text);
  }
  // Success is answered only once the TCP proxy has stored the change.
  if (Error err = base_.tcpProxy->SetTargetBroker(target->type, target->url)) {
    // Errors from the request are answered with 400 and failures to store with 500, and the text
    // is both logged and sent back.
    const std::string text = Sprintf("registration failed: %v\n", err);
    base_.logger->Printf("%s", text);
    return PlainError(res, 500, text);
  }
  base_.logger->Printf("setting Broker to type %s target %s\n", target->type, target->url);
  emptyAnswer(res, 200);
}

void HTTPConfigServer::showRegistrationConfirmationHandler(const Request& req, Response& res) {
  if (req.HeaderValue("Content-Type") != "application/x-www-form-urlencoded") return emptyAnswer(res, 400);
  auto cmd = newRegisterCommandFromRequest(req);
  if (!cmd) {
    base_.logger->Printf("%s %v", "error parsing registration command", cmd.error());
    return emptyAnswer(res, 400);
  }
  // The loader runs for every request, so SetTemplateLoader applies to the next request without a
  // restart.
  auto set = load_templates_();
  if (!set) {
    base_.logger->Printf("%s %v", "error parsing template", set.error());
    return emptyAnswer(res, 500);
  }
  std::string page;
  // Only the "base" template is executed, with Kvr as its single field. On an error the partly
  // rendered page is discarded and the client gets 500 with an empty body.
  if (Error err = set->Execute(&page, "base", {{"Kvr", cmd->kvr}})) {
    base_.logger->Printf("%s %v", "error rendering template", err);
    return emptyAnswer(res, 500);
  }
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The page asks the user for a decision: no other site may frame it and steer the click.
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  // no-store keeps the decision page out of caches, so every showing is a fresh request.
  res.SetHeader("Cache-Control", "no-store");
  res.body = std::move(page);
}

void HTTPConfigServer::statusHandler(const Request&, Response& res) {
  auto target = base_.tcpProxy->GetTargetBroker();
  if (!target) {
    base_.logger->Printf("error reading target Broker: %v", target.error());
    return emptyAnswer(res, 500);
  }
  nlohmann::ordered_json reply;
  reply["version"] = config::kVersion;
  // registered_scopes always holds exactly one string: the registered target, or "" when none is
  // set.
  reply["registered_scopes"] = nlohmann::ordered_json::array({*target});
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  // The replace handler substitutes invalid UTF-8 in the target instead of throwing while the
  // answer is being built.
  res.body = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void HTTPConfigServer::clearHandler(const Request&, Response& res) {
  // The request body is not read, so anything sent with "/clear" is ignored.
  if (Error err = base_.tcpProxy->ClearTargetBroker()) {
    const std::string text = Sprintf("failed to clear target broker %v\n", err);
    base_.logger->Printf("%s", text);
    return PlainError(res, 500, text);
  }
  base_.logger->Printf("cleared target broker");
  emptyAnswer(res, 200);
}

void HTTPConfigServer::savePrivateKeyHandler(const Request& req, Response& res) {
  httpserver::Values form;
  // A truthy result from httpserver::ParseForm, such as a bad percent escape, is answered as an
  // invalid request.
  if (httpserver::ParseForm(req, &form)) return PlainError(res, 400, "invalid request\n");
  auto entry = broker::ParseForm(form);
  if (!entry) {
    base_.logger->Printf("bad form provided, %s", entry.error());
    return PlainError(res, 400, "invalid request\n");
  }
  // Time-dependent checks on the key entry use clock_, which is the real clock unless SetClock
  // replaced it.
  auto [valid, problems] = broker::ValidateBrokerPrivateKeyEntry(*entry, *clock_);
  if (!valid) {
    std::string list = "[";
    // The problems are joined with single spaces inside brackets, for example "[invalid akey
    // ...]". Only the log sees them; the answer body stays empty.
    for (size_t i = 0; i < problems.size(); ++i) list += (i ? " " : "") + problems[i].Text();
    base_.logger->Printf("encountered validation errors: %v", list + "]");
    return emptyAnswer(res, 400);
  }
  // A 200 is sent only after the proxy has taken the entry; any error becomes 500.
  if (Error err = base_.tcpProxy->SendBrokerPrivateKeyEntryToCoordinator(*entry)) {
    base_.logger->Printf("error saving private key: %s", err);
    return emptyAnswer(res, 500);
  }
  emptyAnswer(res, 200);
}

}  // namespace ostra::configlistener
