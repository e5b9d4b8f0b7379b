// The local configuration server of the TCP proxy: a small HTTP interface on
// 127.0.0.1 (first free port of 54100 to 54105) through which a page in the
// user's browser registers the KVR the proxy uses, reads the registration,
// clears it and hands over broker keys. Every change goes to the TCP proxy
// through configReadWriter.
//
// Routes: "/register" (POST, JSON), "/confirm_registration" (POST, form; the
// confirmation page), "/status" (GET), "/clear" (POST), "/save-private-key"
// (POST, form). Every connection must come from a process of the user
// running the server (checked in the kernel's socket table when it is
// accepted, before any of its bytes is read; others get a 403 at once), one
// user holds at most kMaxConnsPerUID connections, and a request must arrive
// whole within kRequestTimeout. Every request must name this server in its
// Host header; state changes from web pages are limited to the server's own
// pages (and, for "/clear" and "/save-private-key", the registered relay's
// pages).
//
//   auto server = configlistener::HTTPConfigServer::NewHTTP(proxy, logger);
//   if (Error err = server->Start()) ...   // no port free
//   ...
//   server->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "html/template.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/configlistener/config_read_writer.h"
#include "internal/httpserver/http1.h"
#include "internal/httpserver/listener.h"
#include "internal/logutil/logger.h"

namespace ostra::configlistener {

inline constexpr uint16_t kPortMin = 54100;
inline constexpr uint16_t kPortMax = 54105;
// kRequestTimeout: a connection must deliver a whole request (head and body)
// within this long of being ready for it, and take its answer within as
// long; else it is closed.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// kMaxConnsPerUID bounds the open connections of one local user.
inline constexpr size_t kMaxConnsPerUID = 32;

// baseConfigServer holds the server's parts, in the order of the design.
struct baseConfigServer {
  uint16_t portMin = kPortMin;
  uint16_t portMax = kPortMax;
  std::function<Error(httpserver::Listener*)> serveCallback;
  std::unique_ptr<httpserver::Listener> netListener;
  configReadWriter* tcpProxy = nullptr;
  logutil::LoggerPtr logger;
  std::unique_ptr<httpserver::HTTPServer> server;
};

class HTTPConfigServer {
 public:
  // NewHTTP builds the server over `tcpProxy` (not owned; it must outlive
  // the server) with the default port range; a null logger discards. Binds
  // nothing yet.
  static std::unique_ptr<HTTPConfigServer> NewHTTP(configReadWriter* tcpProxy, logutil::LoggerPtr logger);
  // The destructor stops the server.
  ~HTTPConfigServer();
  HTTPConfigServer(const HTTPConfigServer&) = delete;
  HTTPConfigServer& operator=(const HTTPConfigServer&) = delete;

  // SetPortRange replaces the range of ports tried (before Start).
  void SetPortRange(uint16_t min, uint16_t max);
  // TemplateLoader parses the confirmation page; it runs for every request.
  using TemplateLoader = std::function<Result<html::TemplateSet>()>;
  void SetTemplateLoader(TemplateLoader loader);
  // SetRequestTimeout replaces kRequestTimeout (before Start).
  void SetRequestTimeout(std::chrono::milliseconds timeout) { base_.server->SetRequestTimeout(timeout); }
  // SetMaxConnsPerUID replaces kMaxConnsPerUID (before Start).
  void SetMaxConnsPerUID(size_t max) { base_.server->SetMaxConnsPerPeer(max); }
  // SetClock sets the clock broker keys are checked against (before Start).
  void SetClock(Clock* clock) { clock_ = clock; }

  // Start listens on the first port of the range that can be bound, in
  // ascending order (a range of 0-0 lets the system choose), logs the port
  // bound ("Local configuration server listening on 127.0.0.1:%d\n") and
  // serves on a task of its own. When no port can be bound it logs "Error
  // listening: %s\n" with the last error and returns that error (the caller
  // decides how the process ends).
  Error Start();
  // Stop stops accepting, ends idle connections at once, lets requests in
  // progress finish for up to httpserver::kCloseGrace and cuts the rest,
  // then waits for the serving task. Safe to call more than once.
  Error Stop();
  // Port returns the port actually bound (0 before Start).
  uint16_t Port() const;
  // OpenConns counts the server's open connections (tests).
  size_t OpenConns() const { return base_.server->OpenConns(); }

  // Route answers one request of an admitted connection: the Host and
  // Origin checks, then the route's handler.
  void Route(const httpserver::Request& req, httpserver::Response& res);

 private:
  HTTPConfigServer(configReadWriter* tcpProxy, logutil::LoggerPtr logger);
  httpserver::PeerVerdict checkPeer(int fd, const std::string& remote_addr);
  void registerWithKVRHandler(const httpserver::Request& req, httpserver::Response& res);
  void showRegistrationConfirmationHandler(const httpserver::Request& req, httpserver::Response& res);
  void statusHandler(const httpserver::Request& req, httpserver::Response& res);
  void clearHandler(const httpserver::Request& req, httpserver::Response& res);
  void savePrivateKeyHandler(const httpserver::Request& req, httpserver::Response& res);
  std::string registeredRelayOrigin();

  baseConfigServer base_;
  TemplateLoader load_templates_;
  Clock* clock_;
  mutable std::mutex mu_;  // guards port_, serve_task_, stopped_
  uint16_t port_ = 0;
  std::thread serve_task_;
  bool stopped_ = false;
};

// getConfirmationTemplate parses the confirmation page and the page frame
// from the page files compiled into the program.
Result<html::TemplateSet> getConfirmationTemplate();

}  // namespace ostra::configlistener
