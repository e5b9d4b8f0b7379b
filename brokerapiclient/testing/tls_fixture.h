// Test support: a throw-away certificate authority with a server
// certificate for 127.0.0.1, and a real HTTPS server on 127.0.0.1 (port
// chosen by the system) that records every request and answers with a
// settable response, or that holds requests unanswered (a stalled server).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostra::testing {

// TestCA holds PEM texts of a fresh CA and a server certificate for the
// loopback names ("localhost", 127.0.0.1, ::1), made by tools/devcerts.
struct TestCA {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
// MakeTestCA creates a new CA and server certificate (EC P-256).
TestCA MakeTestCA();

class RecordingHTTPSServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string target;  // path and raw query as sent
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string Header(const std::string& name) const;
  };

  explicit RecordingHTTPSServer(const TestCA& ca);
  ~RecordingHTTPSServer();
  RecordingHTTPSServer(const RecordingHTTPSServer&) = delete;
  RecordingHTTPSServer& operator=(const RecordingHTTPSServer&) = delete;

  // HostPort returns "127.0.0.1:<port>".
  std::string HostPort() const;
  // SetResponse sets the status and body of every following answer.
  void SetResponse(int status, std::string body);
  // SetStall(true) makes every following request wait unanswered (after it
  // is recorded) until SetStall(false) or the server's end.
  void SetStall(bool stall);
  // Requests returns the requests received so far.
  std::vector<Request> Requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostra::testing
