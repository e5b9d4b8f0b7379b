// The callback server's listening, start report, routing and hand-over.
#include "internal/httpserver/server.h"

#include <optional>
#include <system_error>

#include "internal/base/format.h"

namespace ostra::httpserver {

const Error ErrAlreadyClosed = NewError("Server has already closed.");
const Error ErrNoCallback = NewError("Server unexpectedly shutdown");

Result<html::TemplateSet> getCallbackTemplate() {
  return html::TemplateSet::ParseEmbedded({"html/login_success.gohtml", "html/base.gohtml"});
}

// load_templates_ is called on each request, so the templates are parsed anew every time.
CallbackHandler::CallbackHandler(ChanPtr<Values> response_chan, logutil::LoggerPtr logger, Chan<Unit>* done)
    : ResponseChan(std::move(response_chan)), logger_(std::move(logger)), done_(done),
      load_templates_(getCallbackTemplate) {}

void CallbackHandler::Handle(const Request& req, Response& res) const {
  logger_->Printf("httpserver handling request...");
  // The destructor logs on every return path, the early error answers included.
  struct DoneLog {
    const logutil::LoggerPtr& logger;
    ~DoneLog() { logger->Printf("httpserver done handling request"); }
  } done_log{logger_};

  if (req.method != "GET" && req.method != "POST") {
    PlainError(res, 405, "Method not allowed");
    return;
  }
  Values params;
  if (Error err = ParseForm(req, &params)) {
    PlainError(res, 400, err.Text());
    return;
  }
  // With no parameters nothing is handed to the login code.
  if (params.empty()) {
    PlainError(res, 403, "Missing authentication token");
    return;
  }
  Result<html::TemplateSet> templates = load_templates_();
  if (!templates.ok()) {
    logger_->Printf("error parsing template %v", templates.error());
    res.status = 500;
    return;
  }
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The URL carries the relay's tokens: keep the page out of every cache.
  res.SetHeader("Cache-Control", "no-store");
  // A render failure gives 500 but the parameters are still handed over below.
  if (Error err = templates->Execute(&res.body, "base", {})) {
    logger_->Printf("error rendering template %v", err);
    res.status = 500;
  }
  // The answer goes out only after the login code has taken the parameters.
  // When the server is closed first, the hand-over is abandoned and the
  // browser gets no page: its login did not reach anyone.
  std::optional<Unit> closed;
  // This blocks until the login code receives the parameters (index 0) or done_ is closed;
  // s.closed covers a send on a ResponseChan that finish has already closed.
  Selected s = Select({OnSend(ResponseChan, &params), OnRecv(done_, &closed)});
  if (s.index != 0 || s.closed) res.abandoned = true;
}

Server::Server(ChanPtr<Values> response_chan, std::string address, logutil::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : logutil::DiscardLogger()),
      handler_(std::move(response_chan), logger_, &done_),
      http_([this](const Request& req, Response& res) { route(req, res); }, logger_),
      address_(address.empty() ? kDefaultAddress : std::move(address)) {
  http_.SetRequestTimeout(kCallbackRequestTimeout);
  http_.SetMaxConnsPerPeer(kCallbackMaxConns);
}

std::unique_ptr<Server> Server::NewServer(ChanPtr<Values> response_chan, std::string address,
                                          logutil::LoggerPtr logger) {
  return std::unique_ptr<Server>(new Server(std::move(response_chan), std::move(address), std::move(logger)));
}

// Close joins the serving thread before the members it uses are destroyed.
Server::~Server() { Close(); }

void Server::route(const Request& req, Response& res) const {
  if (req.path == kCallbackPath) {
    handler_.Handle(req, res);
  } else {
    NotFound(res);
  }
}

Error Server::ListenAndServe() {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stored startup_err_ means finish has already run, so the server cannot serve again.
    if (startup_err_) return ErrAlreadyClosed;
    address = address_;
  }
  logger_->Printf("%v starting listener", address);
  if (done_.Closed()) return finish(ErrServerClosed);
  Result<std::unique_ptr<Listener>> listener = Listener::Listen(address);
  if (!listener.ok()) return finish(listener.error());
  // The address may name port 0; the listener's own address carries the port actually bound.
  std::string actual = (*listener)->Addr();
  std::string host, port;
  if (Error err = SplitHostPort(actual, &host, &port)) return finish(err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_ = port;
    address_ = actual;
  }
  logger_->Printf("Serving requests on %v\n", actual);
  bool started = true;
  std::optional<Unit> closed;
  // This wakes WaitForServerPort with the port now set, unless Close comes first; either way
  // serving follows.
  Select({OnSend(&startup_chan_, &started), OnRecv(&done_, &closed)});
  return finish(http_.Serve(listener->get()));
}

// startup_err_ is stored before startup_chan_ is closed, so WaitForServerPort reads it once woken;
// closing ResponseChan makes WaitForCallback return ErrNoCallback.
Error Server::finish(Error result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    startup_err_ = result;
  }
  startup_chan_.Close();
  handler_.ResponseChan->Close();
  return result;
}

Error Server::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Server serves at most once: a running task or a stored result refuses another Start.
    if (serve_task_.joinable() || startup_err_) return ErrAlreadyClosed;
    try {
      serve_task_ = std::thread([this] {
        logger_->Printf("Starting embedded server at %s\n", Address());
        Error err = ListenAndServe();
        logger_->Printf("Exited embedded server with: %s\n", err);
      });
    } catch (const std::system_error& e) {
      // No thread to serve on (a task limit): this login fails, nothing is thrown.
      return Errorf("cannot start the callback server's task: %s", e.what());
    }
  }
  // Start returns only once the port is known or serving has ended.
  return WaitForServerPort();
}

Result<Values> Server::WaitForCallback(const Context& ctx) {
  std::optional<Values> params;
  std::optional<Unit> cancelled;
  Selected s = Select({OnRecv(handler_.ResponseChan, &params), OnRecv(ctx.Done(), &cancelled)});
  if (s.index == 1) return ctx.Err();
  // Empty params means ResponseChan was closed by finish.
  if (!params) return ErrNoCallback;
  return std::move(*params);
}

std::string Server::GetPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

std::string Server::Address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return address_;
}

std::string Server::CallbackURL() const { return "http://" + Address() + kCallbackPath; }

Error Server::WaitForServerPort() {
  // This returns after ListenAndServe's send or after finish closes the channel; an empty
  // startup_err_ then means the server is serving.
  startup_chan_.Recv();
  std::lock_guard<std::mutex> lock(mu_);
  return startup_err_;
}

// done_ closes first so waiting handlers abandon their hand-over and the startup Select cannot
// block, then http_ so Serve returns; the join is outside mu_ because finish locks mu_ on the
// serving thread.
Error Server::Close() {
  done_.Close();
  http_.Close();
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task = std::move(serve_task_);
  }
  if (task.joinable()) task.join();
  return {};
}

}  // namespace ostra::httpserver
