// The browser callback server of a relay login: a loopback HTTP server whose
// only route, "/callback", shows the login-success page and hands the
// request's parameters (the relay's authentication tokens) to the waiting
// login code over a rendezvous channel.
//
// Typical use by the login code:
//
//   auto params = MakeChan<httpserver::Values>(0);
//   auto server = httpserver::Server::NewServer(params, flags.http, logger);
//   if (Error err = server->Start()) return err;        // could not listen
//   ... open the browser at the relay, naming server->GetPort() and
//       server->GetCallbackPath() ...
//   Result<httpserver::Values> got = server->WaitForCallback(ctx);
//   server->Close();
//
// Lower-level operations (ListenAndServe on a task of the caller's,
// StartupChan, WaitForServerPort) are there for callers that drive the start
// report themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "html/template.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpserver/form.h"
#include "internal/httpserver/http1.h"
#include "internal/httpserver/listener.h"
#include "internal/logutil/logger.h"

namespace ostra::httpserver {

// ErrAlreadyClosed: ListenAndServe on a server that has already ended.
extern const Error ErrAlreadyClosed;  // "Server has already closed."
// ErrNoCallback: the server ended before any callback was handed over.
extern const Error ErrNoCallback;  // "Server unexpectedly shutdown"

// kDefaultAddress is listened on when no address is given: loopback, a port
// chosen by the system.
inline constexpr const char* kDefaultAddress = "127.0.0.1:0";
// kCallbackRequestTimeout: a connection must deliver a whole request within
// this long of being ready for it, so stalled connections cannot keep the
// server's connection slots from the browser.
inline constexpr std::chrono::seconds kCallbackRequestTimeout{30};
// kCallbackMaxConns bounds the server's open connections (any peer): enough
// that a few stalled ones cannot crowd the browser out before their deadline.
inline constexpr size_t kCallbackMaxConns = 512;

// CallbackHandler answers "/callback": it checks the method and the
// parameters, renders the success page and hands the parameters over.
class CallbackHandler {
 public:
  // `done` is closed when the server shuts down; a hand-over still waiting
  // then is abandoned.
  CallbackHandler(ChanPtr<Values> response_chan, logutil::LoggerPtr logger, Chan<Unit>* done);

  // Handle serves one request (on the connection's task).
  void Handle(const Request& req, Response& res) const;

  // TemplateLoader parses the page templates; it runs for every request.
  using TemplateLoader = std::function<Result<html::TemplateSet>()>;
  // SetTemplateLoader replaces the loader of the embedded pages (tests use
  // it to make parsing or rendering fail); call it before serving.
  void SetTemplateLoader(TemplateLoader loader) { load_templates_ = std::move(loader); }

  // ResponseChan carries one request's parameters to the login code.
  const ChanPtr<Values> ResponseChan;

 private:
  const logutil::LoggerPtr logger_;
  Chan<Unit>* const done_;
  TemplateLoader load_templates_;
};

// getCallbackTemplate parses the login-success page and the page frame from
// the embedded page files into one set.
Result<html::TemplateSet> getCallbackTemplate();

class Server {
 public:
  // NewServer makes a server on `address` ("" means kDefaultAddress) that
  // routes exactly the path "/callback" (any method, any host) to a
  // CallbackHandler on `response_chan`; every other path is not found.
  // Nothing is bound until ListenAndServe or Start.
  static std::unique_ptr<Server> NewServer(ChanPtr<Values> response_chan, std::string address,
                                           logutil::LoggerPtr logger);
  // The destructor closes the server and waits for its tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start runs ListenAndServe on a task owned by the server and waits for the
  // start report; returns the listening error when the server could not
  // start. Logs "Starting embedded server at %s" and, when the task ends,
  // "Exited embedded server with: %s".
  Error Start();

  // WaitForCallback waits for the parameters of one callback. Fails with
  // ErrNoCallback when the server ends first, or with ctx.Err() when ctx is
  // cancelled first (the server keeps running; Close it).
  Result<Values> WaitForCallback(const Context& ctx);

  // ListenAndServe listens, reports the start on StartupChan (waiting until
  // someone takes it, or the server is closed) and serves until Close. On
  // every exit it records its result (see WaitForServerPort), closes
  // StartupChan and then ResponseChan. After Close the result is
  // ErrServerClosed; called again after it has ended: ErrAlreadyClosed.
  Error ListenAndServe();

  // GetPort returns the decimal port listened on, "-1" before listening.
  std::string GetPort() const;
  // GetCallbackPath returns "/callback".
  std::string GetCallbackPath() const { return kCallbackPath; }
  // Address returns the listening address: as given before listening, the
  // actual one (e.g. "127.0.0.1:40123") after.
  std::string Address() const;
  // CallbackURL returns "http://<actual address>/callback".
  std::string CallbackURL() const;

  // WaitForServerPort receives once from StartupChan (the start report, or
  // its closing when the server has ended) and returns the recorded result:
  // none after a successful start, else the listening or serving error.
  Error WaitForServerPort();
  // StartupChan is the rendezvous channel of the start report.
  Chan<bool>* StartupChan() { return &startup_chan_; }
  // ResponseChan is the channel the callback parameters are handed over on.
  const ChanPtr<Values>& ResponseChan() const { return handler_.ResponseChan; }

  // Handler gives access to the callback handler (to set its template
  // loader before serving).
  CallbackHandler& Handler() { return handler_; }

  // Close closes the listener and every idle connection at once; a
  // callback waiting at the hand-over is abandoned, one already handed over
  // finishes writing its success page (for up to kCloseGrace). Waits for
  // the server's tasks. Always returns no error; safe to call more than once.
  Error Close();

  static constexpr const char* kCallbackPath = "/callback";

 private:
  Server(ChanPtr<Values> response_chan, std::string address, logutil::LoggerPtr logger);
  void route(const Request& req, Response& res) const;
  Error finish(Error result);

  const logutil::LoggerPtr logger_;
  Chan<Unit> done_;           // closed by Close: abandons hand-overs and start reports
  Chan<bool> startup_chan_;   // rendezvous: the start report
  CallbackHandler handler_;
  HTTPServer http_;
  mutable std::mutex mu_;     // guards address_, port_, startup_err_, serve_task_
  std::string address_;
  std::string port_ = "-1";
  Error startup_err_;
  std::thread serve_task_;    // the task Start runs ListenAndServe on
};

}  // namespace ostra::httpserver
