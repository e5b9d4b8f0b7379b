// Dialling the relay's "/connect": the dial URL with the tunnel's query keys,
// the WebSocket dial with the relay's TLS settings, and reconnection with
// its back-off series.
#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "internal/base/format.h"
#include "internal/config/build_info.h"
#include "internal/config/values.h"
#include "internal/websockets/relayurl.h"
#include "internal/websockets/tunnel.h"
#include "internal/websockets/spare_streams.h"

namespace ostra::websockets {
namespace {

// CheckURL refuses what a URL parser would refuse: no scheme, control
// characters or blanks, or a port that is not a number.
Error CheckURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == 0) return Errorf("parse %q: missing protocol scheme", url);
  if (sep == std::string::npos) return Errorf("parse %q: invalid URI for request", url);
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) {
      return Errorf("parse %q: first path segment in URL cannot contain colon", url);
    }
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Errorf("parse %q: net/url: invalid control character in URL", url);
    if (c == ' ') return Errorf("parse %q: invalid character \" \" in host name", url);
  }
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.rfind(']') == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return Errorf("parse %q: invalid port %q after host", url, ":" + port);
    }
  }
  return Error();
}

}  // namespace

Result<std::string> Tunnel::BuildDialURL(const std::string& url, const std::string& sid, uint64_t pos, uint64_t ack) {
  if (Error err = CheckURL(url)) return err;
  std::string base = url.substr(0, url.find('#'));
  std::string raw_query;
  if (size_t q = base.find('?'); q != std::string::npos) {
    raw_query = base.substr(q + 1);
    base.resize(q);
  }
  // Keys keep their values in order; pairs that do not decode are dropped.
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start <= raw_query.size() && !raw_query.empty()) {
    size_t amp = raw_query.find('&', start);
    std::string pair = raw_query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? raw_query.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(std::string_view(pair).substr(0, eq), &key)) continue;
    if (eq != std::string::npos && !QueryUnescape(std::string_view(pair).substr(eq + 1), &value)) continue;
    values[key].push_back(value);
  }
  values["sid"] = {sid};
  values["ack"] = {std::to_string(ack)};
  values["pos"] = {std::to_string(pos)};
  values["ver"] = {config::kVersion};
  values["plt"] = {config::kPlatform};
  std::string query;
  for (const auto& [key, list] : values) {  // std::map: keys in alphabetical order
    for (const std::string& v : list) {
      if (!query.empty()) query += '&';
      query += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return base + "?" + query;
}

Error Tunnel::dial(const std::string& url, const websocket::Header& headers, const std::string& sid, uint64_t pos,
                   uint64_t ack) {
  Result<std::string> full = BuildDialURL(url, sid, pos, ack);
  if (!full.ok()) {
    logger_->Printf("Got error parsing url:%s%s", url, full.error());
    return full.error();
  }
  websocket::Dialer dialer;
  dialer.tls.insecure_skip_verify = options_.insecure ? options_.insecure() : config::Insecure();
  dialer.tls.root_cas_pem = options_.root_cas_pem;
  dialer.read_buffer_size = kWebSocketBufferSize;
  dialer.write_buffer_size = kWebSocketBufferSize;
  // Every dial has a deadline, and the tunnel's cancellation (Cancel, a local
  // failure, the end of the tunnel) interrupts it wherever it waits.
  dialer.handshake_timeout = options_.dial_timeout;
  if (options_.spare_connections) {
    dialer.take_spare = [](const std::string& host_port, const websocket::TLSConfig& config, bool secure) {
      return SpareStreams::Process().Take(host_port, config, secure);
    };
  }
  auto interrupter = std::make_shared<websocket::Interrupter>();
  dialer.interrupter = interrupter;
  auto dialled = MakeChan<Unit>(0);
  std::thread watcher([this, interrupter, dialled] {
    std::optional<Unit> done, finished;
    if (Select({OnRecv(ctx_.Done(), &done), OnRecv(dialled, &finished)}).index == 0) interrupter->Interrupt();
  });
  websocket::DialResult r = websocket::Dial(dialer, full.value(), headers);
  dialled->Close();
  watcher.join();
  if (r.err) {
    if (r.response && r.response->status_code == 403) {
      logger_->Printf("HTTP Error dialing websocket connection: %d\n", 403);
      return MakeError<TunnelHTTPError>(403u);
    }
    logger_->Printf("Error dialing websocket connection: %s\n", r.err);
    return r.err;
  }
  // Pongs count as input: they keep an idle connection from looking dead.
  r.conn->SetPongHandler([this](std::string_view) {
    noteArrival();
    pongs_.fetch_add(1, std::memory_order_relaxed);
    return Error();
  });
  url_ = url;
  headers_ = headers;
  sid_ = sid;
  std::shared_ptr<Conn> previous;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    previous = std::move(Conn_);
    Conn_ = WrapConn(r.conn);
  }
  // The previous connection is abandoned; closing it ends its reading task.
  if (previous) (void)previous->Close();
  logger_->Printf("Successfully connected to websocket server");
  return Error();
}

Error Tunnel::reconnect(uint64_t pos, uint64_t ack) {
  backoff_ms_ += 100;
  for (;;) {
    if (ctx_.Cancelled()) return NewError("shutdown cleanly");
    logger_->Printf("Backing off for %d milliseconds.\n", backoff_ms_);
    int64_t pause_ms = 2 * backoff_ms_;
    if (pause_ms > kMaxBackoffPauseMS) return NewError("reconnect failed");
    if (!SleepFor(ctx_, *clock_, std::chrono::milliseconds(pause_ms))) return NewError("shutdown cleanly");
    Error err = dial(url_, headers_, sid_, pos, ack);
    if (!err) {
      last_pause_ms_ = pause_ms;
      backoff_ms_ = 0;
      reconnects_.fetch_add(1);
      return Error();
    }
    logger_->Printf("Error reconnecting to server: %s\n", err);
    if (As<TunnelHTTPError>(err) != nullptr) return err;
    logger_->Printf("Connection failed after %d milliseconds. Backing off.\n", pause_ms);
    backoff_ms_ = pause_ms;
  }
}

std::string TunnelHTTPError::Text() const { return Sprintf("HTTP Error code: %d", status); }

}  // namespace ostra::websockets
