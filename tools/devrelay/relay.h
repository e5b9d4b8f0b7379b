// The development relay: an HTTPS server on a loopback address that plays the
// relay's side for tests, benchmarks and demos: the login pages "/cookie" and
// "/_cookie" (with the ARC check), the session request "/proxy", the tunnel
// endpoint "/connect", and a status endpoint "/_devrelay/status".
//
// Use:
//   auto relay = Relay::Start(options, logger);   // listening once this returns
//   relay->Port(); relay->CACertPEM();             // what a client needs
//   relay->faults().drop_every = 1 << 20;          // fault switches, live
//   relay->Stop();                                 // also done by the destructor
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"
#include "tools/devrelay/http.h"
#include "tools/devrelay/options.h"
#include "tools/devrelay/session.h"
#include "tools/devrelay/tls.h"

namespace ostra::devrelay {

// StatusSnapshot is what "/_devrelay/status" reports.
struct StatusSnapshot {
  uint64_t logins = 0;            // cookies issued by the login pages
  uint64_t sessions = 0;          // sessions alive now
  uint64_t sessions_created = 0;  // sessions ever created
  uint64_t connects = 0;          // WebSocket connections accepted
  uint64_t redials = 0;           // of which re-dials
  uint64_t rejected_redials = 0;  // re-dials refused with 403 by the fault switch
  uint64_t drops = 0;             // connections cut by the fault switch
  uint64_t short_messages = 0;    // 3-byte messages sent by the fault switch
  uint64_t protocol_errors = 0;   // connections ended for bad client input
  // JSON renders the snapshot as the status endpoint's body.
  std::string JSON() const;
};

class Relay {
 public:
  // Start listens and serves on tasks of its own.
  static Result<std::unique_ptr<Relay>> Start(const Options& options, logutil::LoggerPtr logger);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stop closes the listener, every open request and every session, and waits for them.
  void Stop();
  // Port returns the port listened on.
  int Port() const { return port_; }
  // Address returns "host:port" of the listener.
  std::string Address() const;
  // BaseURL returns "https://127.0.0.1:<port>" (or the listen host).
  std::string BaseURL() const { return "https://" + Address(); }
  // CACertPEM returns the generated CA certificate ("" when a certificate was given).
  const std::string& CACertPEM() const { return tls_.ca_pem; }
  // faults returns the live fault switches.
  Faults& faults() { return faults_; }
  // SetAutoApprove switches unattended login approval on or off.
  void SetAutoApprove(bool on) { auto_approve_ = on; }
  // Status returns the counters.
  StatusSnapshot Status();

 private:
  Relay(Options options, logutil::LoggerPtr logger);
  void acceptLoop();
  void serveConnection(int fd);
  // Route answers one request; returns the response, or "" when the
  // connection was handed to a session.
  std::string route(const Request& req, int fd, SSL* ssl, std::string leftover, bool* handed_over);
  std::string handleLogin(const Request& req);
  std::string handleProxy(const Request& req);
  std::string handleConnect(const Request& req, int fd, SSL* ssl, std::string leftover, bool* handed_over);
  bool validCookie(const Request& req);
  std::string newSession(int target_fd);
  std::shared_ptr<Session> findSession(const std::string& sid);
  void reapSessions();

  const Options options_;
  logutil::LoggerPtr logger_;
  TLSMaterial tls_;
  SSLCtxPtr ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;  // eventfd that wakes the accept loop
  Faults faults_;
  Stats stats_;
  std::atomic<bool> auto_approve_{false};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  std::mutex mu_;                                              // guards the fields below
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by session id
  std::set<std::string> cookies_;                              // cookie values issued by logins
  std::set<int> open_fds_;                                     // sockets of requests being served
  int serving_ = 0;                                            // requests being served
  std::condition_variable served_;                             // signalled when serving_ drops
};

}  // namespace ostra::devrelay
