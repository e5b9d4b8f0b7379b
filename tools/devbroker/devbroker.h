// The development broker: an HTTPS server on loopback with a throw-away
// certificate that serves the broker API's signed route endpoint and the
// relay lookup "/get-relay", checking signatures and tokens the way the
// client makes them, with switchable faults for tests. Nothing here is
// meant for real users.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"
#include "tools/devbroker/keys.h"
#include "tools/devcerts/devcerts.h"
#include "tools/devbroker/options.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace ostra::devbroker {

// Served is one request as the broker handled it. Tokens never appear here.
struct Served {
  std::string endpoint;                 // "route", "get-relay" or the path of anything else
  int status = 0;                       // the answer's status (0: stalled, no answer)
  std::string refusal;                  // why the request was refused; empty when accepted
  std::string ip;                       // the destination asked about
  std::vector<std::string> token_akeys; // route: the akeys of the tokens received, in order
  std::string form;                     // get-relay: the body without its token
  bool had_jwt = false;                 // get-relay: the body carried a token
};

class Broker {
 public:
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Start binds the listener and serves in the background. Keys given in
  // options.key_files are loaded; `extra_keys` are added after them.
  static Result<std::unique_ptr<Broker>> Start(const Options& options, logutil::LoggerPtr logger,
                                               std::vector<KnownKey> extra_keys = {});

  // Address returns "127.0.0.1:<port>".
  std::string Address() const;
  // CACertPEM returns the authority clients must trust.
  const std::string& CACertPEM() const { return ca_pem_; }
  // SetRouteFault and SetGetRelayFault change the faults of later requests.
  void SetRouteFault(Fault f);
  void SetGetRelayFault(Fault f);
  // SetAnswerAkey changes the akey named by later route answers ("" for none).
  void SetAnswerAkey(std::string akey);
  // Stalled returns how many requests are being held by a stall fault now.
  int Stalled() const;
  // Log returns every request handled so far, in order.
  std::vector<Served> Log() const;
  // Stop releases stalled requests and ends serving (also done by the destructor).
  void Stop();

 private:
  Broker() = default;
  void handleRoute(const httplib::Request& req, httplib::Response& res);
  void handleGetRelay(const httplib::Request& req, httplib::Response& res);
  // stall holds a request until Stop (bounded to two minutes).
  void stall();
  // relayFor returns the relay of the longest matching route, or "".
  std::string relayFor(const std::string& ip) const;
  std::string answerAkey() const;
  void record(Served s);

  Options options_;
  std::vector<KnownKey> keys_;
  std::string ca_pem_;
  std::string address_;
  logutil::LoggerPtr logger_;
  devcerts::X509Ptr cert_;
  devcerts::PKeyPtr key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread task_;
  mutable std::mutex mu_;  // guards the faults, answer_akey_, log_, stalled_, stopping_
  std::condition_variable stopped_;
  Fault route_fault_, get_relay_fault_;
  std::string answer_akey_;  // akey named by route answers; "" for none
  std::vector<Served> log_;
  int stalled_ = 0;  // requests held by a stall fault now
  bool stopping_ = false;
};

}  // namespace ostra::devbroker
