// The development broker's endpoints and its server.
#include "tools/devbroker/devbroker.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <charconv>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "tools/devbroker/signature.h"

namespace ostra::devbroker {
namespace {

// A route request reaches handleRoute only at this exact path. Any other GET or POST path falls to
// the catch-all handler registered in Start and gets 404.
constexpr const char* kRoutePath = "/brokerapi/api_v1/route";

// Wall-clock seconds since the Unix epoch. Signature checks and token validity checks are both
// made against this time.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Accepts only 1 to 5 characters that from_chars must consume entirely and that give a value from
// 1 to 65535. So "22x" fails because of its leftover character, "0" fails the range check, and
// "65536" parses but is out of range.
bool parsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return ec == std::errc() && p == text.data() + text.size() && *port >= 1 && *port <= 65535;
}

// Sets the status and a compact JSON body together. Every refusal and the catch-all 404 answer go
// through this.
void answerJSON(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

Result<std::unique_ptr<Broker>> Broker::Start(const Options& options, logutil::LoggerPtr logger,
                                              std::vector<KnownKey> extra_keys) {
  std::unique_ptr<Broker> b(new Broker());
  b->options_ = options;
  // A null logger is replaced by a discarding one, so record can call Printf without checking.
  b->logger_ = logger ? std::move(logger) : logutil::DiscardLogger();
  b->route_fault_ = options.route_fault;
  b->get_relay_fault_ = options.get_relay_fault;
  // The first unreadable key file aborts Start with its error. File keys come before extra_keys,
  // and that order matters because the default answer akey is keys_[0].
  for (const auto& path : options.key_files) {
    auto k = LoadKnownKey(path);
    if (!k) return k.error();
    b->keys_.push_back(*k);
  }
  for (auto& k : extra_keys) b->keys_.push_back(std::move(k));
  // With no answer_akey option and keys [A, B], route answers name A. With neither keys nor the
  // option, answer_akey_ stays empty and route answers carry no akey field.
  b->answer_akey_ = options.answer_akey.empty() && !b->keys_.empty() ? b->keys_[0].akey : options.answer_akey;

  // A new authority and server certificate are generated on every Start. Clients must therefore
  // trust the CACertPEM of this very instance.
  auto material = devcerts::Generate("ostralink devbroker CA");
  if (!material) return material.error();
  b->ca_pem_ = material->ca_pem;
  auto cert = devcerts::ParseCert(material->cert_pem);
  auto key = devcerts::ParseKey(material->key_pem);
  if (!cert || !key) return NewError("cannot read the generated certificate");
  // The parsed certificate and key are held in the Broker for its lifetime, next to the server
  // built from their raw pointers.
  b->cert_ = std::move(*cert);
  b->key_ = std::move(*key);
  b->server_ = std::make_unique<httplib::SSLServer>(b->cert_.get(), b->key_.get());
  b->server_->set_tcp_nodelay(true);  // answers go out at once, as from a real broker
  // A persistent connection serves many lookups, as a real broker's front end
  // does (the library's default closes it after five).
  b->server_->set_keep_alive_max_count(100);
  if (!b->server_->is_valid()) return NewError("cannot set up the TLS server");

  // Handlers capture a raw pointer because ownership of the unique_ptr passes to the caller on
  // return. Stop, also run by the destructor, joins the serving thread before the Broker is gone.
  Broker* self = b.get();
  b->server_->Post(kRoutePath, [self](const httplib::Request& req, httplib::Response& res) { self->handleRoute(req, res); });
  b->server_->Post("/get-relay", [self](const httplib::Request& req, httplib::Response& res) { self->handleGetRelay(req, res); });
  // Logs the request path as its endpoint and answers 404 with the same FAIL shape as route
  // refusals. It is registered after the two specific POST routes, since httplib tries handlers in
  // registration order and ".*" would otherwise shadow them.
  auto other = [self](const httplib::Request& req, httplib::Response& res) {
    self->record(Served{req.path, 404, "unknown endpoint", "", {}, "", false});
    answerJSON(res, 404, {{"stat", "FAIL"}, {"message", "unknown endpoint"}});
  };
  b->server_->Get(".*", other);
  b->server_->Post(".*", other);

  const size_t colon = options.listen.rfind(':');
  const std::string host = options.listen.substr(0, colon);
  int port = 0;
  if (options.listen.substr(colon + 1) != "0" && !parsePort(options.listen.substr(colon + 1), &port)) {
    return Errorf("--listen %q has no valid port", options.listen);
  }
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127) {
    return Errorf("--listen %q is not a loopback IPv4 address", options.listen);
  }
  if (port == 0) {
    port = b->server_->bind_to_any_port(host);
    if (port <= 0) return Errorf("cannot listen on %s", options.listen);
  } else if (!b->server_->bind_to_port(host, port)) {
    return Errorf("cannot listen on %s", options.listen);
  }
  b->address_ = host + ":" + std::to_string(port);
  // Binding happens in Start itself, so bind errors are returned and the address is known. Only
  // the accept loop runs on the background thread.
  b->task_ = std::thread([self] { self->server_->listen_after_bind(); });
  return b;
}

Broker::~Broker() { Stop(); }

// stopping_ is set under mu_ before the notify, so a stall waiter cannot miss the wakeup. A second
// call, or a call after a failed Start, finds task_ not joinable and returns before touching
// server_.
void Broker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (!task_.joinable()) return;
  // stop() is ignored until the accept loop runs; wait for it (bounded).
  for (int i = 0; i < 500 && !server_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_->stop();
  task_.join();
}

std::string Broker::Address() const { return address_; }

// Each handler copies its fault once when a request begins, so a change here affects only requests
// that start afterwards.
void Broker::SetRouteFault(Fault f) {
  std::lock_guard<std::mutex> lock(mu_);
  route_fault_ = f;
}

void Broker::SetGetRelayFault(Fault f) {
  std::lock_guard<std::mutex> lock(mu_);
  get_relay_fault_ = f;
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<Served> Broker::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// The logger is called before mu_ is taken, so logging never happens while holding the lock.
void Broker::record(Served s) {
  logger_->Printf("%s ip=%s tokens=%d -> %d %s", s.endpoint, s.ip, int(s.token_akeys.size()), s.status,
                  s.refusal.empty() ? "accepted" : s.refusal);
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(std::move(s));
}

void Broker::stall() {
  std::unique_lock<std::mutex> lock(mu_);
  stalled_++;
  // wait_for releases mu_ while waiting. It returns as soon as stopping_ is true, even if Stop
  // came before this request stalled, or after two minutes. stalled_ therefore counts only
  // requests that are waiting right now.
  stopped_.wait_for(lock, std::chrono::minutes(2), [this] { return stopping_; });
  stalled_--;
}

int Broker::Stalled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stalled_;
}

std::string Broker::relayFor(const std::string& ip) const {
  in_addr a;
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "";
  const uint32_t addr = ntohl(a.s_addr);
  const RouteEntry* best = nullptr;
  for (const auto& r : options_.routes) {
    const uint32_t mask = r.prefix_len == 0 ? 0 : ~uint32_t(0) << (32 - r.prefix_len);
    if ((addr & mask) == r.network && (best == nullptr || r.prefix_len > best->prefix_len)) best = &r;
  }
  return best ? best->relay : "";
}

std::string Broker::answerAkey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answer_akey_;
}

void Broker::SetAnswerAkey(std::string akey) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_akey_ = std::move(akey);
}

void Broker::handleRoute(const httplib::Request& req, httplib::Response& res) {
  Served s{"route", 0, "", "", {}, "", false};
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = route_fault_;
  }
  // refuse answers, logs and fills s in one step. Because it returns void, "return refuse(...)"
  // ends the handler.
  auto refuse = [&](int status, const std::string& why) {
    s.status = status;
    s.refusal = why;
    answerJSON(res, status, {{"stat", "FAIL"}, {"message", why}});
    record(std::move(s));
  };
  // Stalling comes before any check, so even unsigned requests are held. Once released they get
  // 503.
  if (fault.kind == Fault::kStall) {
    stall();
    return refuse(503, "stalled");
  }
  // The request is rebuilt as it was signed. The query is everything after the first '?' of the
  // target, or "" when there is none.
  SignedRequest signed_req{req.method,
                           req.get_header_value("Host"),
                           req.path,
                           req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1),
                           req.body,
                           req.get_header_value("Date"),
                           req.get_header_value("Authorization")};
  // The signature is checked before the content type and body, so a badly signed request gets 401
  // whatever its body is.
  if (Error err = CheckSignature(signed_req, options_.ikey, options_.skey, nowSeconds())) {
    return refuse(401, "bad signature: " + err.Text());
  }
  if (req.get_header_value("Content-Type") != "application/json") return refuse(400, "Content-Type is not application/json");
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body);
  } catch (const nlohmann::json::exception&) {
    return refuse(400, "body is not JSON");
  }
  if (!body.is_object() || !body.contains("ip") || !body["ip"].is_string() || !body.contains("tokens")) {
    return refuse(400, "body needs \"ip\" and \"tokens\"");
  }
  s.ip = body["ip"].get<std::string>();
  const nlohmann::json& tokens = body["tokens"];
  // "tokens" must be present but may be null, which counts as an empty list. With keys configured,
  // that then fails with "no token for akey".
  if (!tokens.is_null() && !tokens.is_array()) return refuse(400, "\"tokens\" is not a list");
  std::map<std::string, int> seen;
  const int64_t now = nowSeconds();
  // Only the first token problem is kept. The loop still runs to the end so that token_akeys
  // records every akey received; a malformed token, though, ends the request at once with 400.
  std::string token_problem;
  if (tokens.is_array()) {
    for (const auto& t : tokens) {
      if (!t.is_object() || !t.contains("akey") || !t["akey"].is_string() || !t.contains("jwt") || !t["jwt"].is_string()) {
        return refuse(400, "a token is not {\"akey\":..,\"jwt\":..}");
      }
      const std::string akey = t["akey"].get<std::string>();
      s.token_akeys.push_back(akey);
      const KnownKey* key = nullptr;
      // If two keys share an akey, the last one listed is used.
      for (const auto& k : keys_) key = k.akey == akey ? &k : key;
      if (key == nullptr) {
        token_problem = token_problem.empty() ? "token for unknown akey " + akey : token_problem;
        continue;
      }
      // For tokens [A, A, B], seen[A] reaches 2, giving "two tokens for akey A".
      if (++seen[akey] > 1 && token_problem.empty()) token_problem = "two tokens for akey " + akey;
      if (Error err = CheckToken(t["jwt"].get<std::string>(), *key, now); err && token_problem.empty()) {
        token_problem = "token for " + akey + ": " + err.Text();
      }
    }
  }
  for (const auto& k : keys_) {
    // Every known key needs a token. With keys A and B and tokens [A], the problem is "no token
    // for akey B".
    if (seen[k.akey] == 0 && token_problem.empty()) token_problem = "no token for akey " + k.akey;
  }
  if (!token_problem.empty()) return refuse(401, token_problem);
  // The route lookup happens only after all authentication has passed, so an uncovered address
  // gives 404 only to authenticated callers.
  if (relayFor(s.ip).empty()) return refuse(404, "no route for " + s.ip);

  // ordered_json keeps stat, hostname and akey in insertion order in the output.
  nlohmann::ordered_json answer;
  answer["stat"] = fault.kind == Fault::kStatFail ? "FAIL" : "OK";
  answer["hostname"] = fault.kind == Fault::kBadHost ? "evil.example/x?y=" : (options_.lookup_host.empty() ? address_ : options_.lookup_host);
  const std::string akey = answerAkey();
  if (!akey.empty() && fault.kind != Fault::kMissingAkey) answer["akey"] = akey;
  s.status = 200;
  // kGarbage and kStatus replace the whole answer. The other faults have already been applied to
  // the answer fields above and are only marked "fault" in the log.
  switch (fault.kind) {
    case Fault::kGarbage:
      s.refusal = "fault: garbage";
      res.status = 200;
      res.set_content("<html>no JSON here", "text/html");
      return record(std::move(s));
    case Fault::kStatus:
      return refuse(fault.status, "fault: status");
    default:
      break;
  }
  if (fault.kind != Fault::kNone) s.refusal = "fault";
  res.status = 200;
  res.set_content(answer.dump(), "application/json");
  record(std::move(s));
}

void Broker::handleGetRelay(const httplib::Request& req, httplib::Response& res) {
  Served s{"get-relay", 0, "", "", {}, "", false};
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = get_relay_fault_;
  }
  auto refuse = [&](int status, const std::string& why) {
    s.status = status;
    s.refusal = why;
    answerJSON(res, status, {{"error", why}});
    record(std::move(s));
  };
  // The form as sent: no value is escaped by the client.
  std::map<std::string, std::string> form;
  // Splits the body on '&'. For "ip=1&port=2" the pairs are "ip=1" and "port=2". An empty body, or
  // a trailing '&', yields a pair with key "", which later fails the unknown-key check. A pair
  // without '=' gets the value "".
  size_t pos = 0;
  while (pos <= req.body.size()) {
    size_t amp = req.body.find('&', pos);
    std::string pair = req.body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // The jwt pair is kept out of s.form so the log never holds a token. Its value still goes into
    // form so it can be checked.
    if (k == "jwt") {
      s.had_jwt = true;
    } else {
      s.form += (s.form.empty() ? "" : "&") + pair;
    }
    // A repeated key is refused with 400 even before a stall fault or the content-type check
    // applies.
    if (!form.emplace(k, v).second) return refuse(400, "repeated form key " + k);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  if (fault.kind == Fault::kStall) {
    stall();
    return refuse(503, "stalled");
  }
  // starts_with allows parameters after the type, such as a charset.
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    return refuse(400, "Content-Type is not a form");
  }
  for (const auto& [k, v] : form) {
    if (k != "ip" && k != "port" && k != "jwt") return refuse(400, "unknown form key " + k);
  }
  // If "ip" is absent, operator[] inserts "", which then fails inet_pton with 400. A missing port
  // fails parsePort the same way.
  s.ip = form["ip"];
  in_addr a;
  int port = 0;
  if (inet_pton(AF_INET, s.ip.c_str(), &a) != 1) return refuse(400, "ip is not an IPv4 address");
  if (!parsePort(form["port"], &port)) return refuse(400, "port is not 1 to 65535");
  // When keys exist, the token must verify against the key whose akey is the current answer akey.
  // For example, with answer akey A, a token signed by B's key gets 401. Without keys, any token
  // is refused with 400.
  if (!keys_.empty()) {
    const std::string akey = answerAkey();
    const KnownKey* key = nullptr;
    for (const auto& k : keys_) key = k.akey == akey ? &k : key;
    if (!s.had_jwt) return refuse(401, "missing jwt");
    if (key == nullptr) return refuse(401, "no key for akey " + akey);
    if (Error err = CheckToken(form["jwt"], *key, nowSeconds())) return refuse(401, "jwt: " + err.Text());
  } else if (s.had_jwt) {
    return refuse(400, "unexpected jwt");
  }
  const std::string relay = relayFor(s.ip);
  if (relay.empty()) return refuse(404, "no relay for " + s.ip);
  nlohmann::ordered_json answer;
  // Faults act only after every check has passed. kHuge adds 1 << 20 = 1048576 'x' characters of
  // padding before the real relay.
  switch (fault.kind) {
    case Fault::kGarbage:
      s.status = 200;
      s.refusal = "fault: garbage";
      res.status = 200;
      res.set_content("<html>no JSON here", "text/html");
      return record(std::move(s));
    case Fault::kStatus:
      return refuse(fault.status, "fault: status");
    case Fault::kEmptyRelay:
      answer["relay"] = "";
      break;
    case Fault::kBadRelay:
      answer["relay"] = "evil.example/x?y=";
      break;
    case Fault::kHuge:
      answer["padding"] = std::string(1 << 20, 'x');
      answer["relay"] = relay;
      break;
    default:
      answer["relay"] = relay;
  }
  if (fault.kind != Fault::kNone) s.refusal = "fault";
  s.status = 200;
  res.status = 200;
  res.set_content(answer.dump(), "application/json");
  record(std::move(s));
}

}  // namespace ostra::devbroker
