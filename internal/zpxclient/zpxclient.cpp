// The reporter's run-once initialisation and the process-wide entry point.
#include "internal/zpxclient/zpxclient.h"

#include <curl/curl.h>

#include "internal/base/format.h"
#include "internal/zpxclient/client.h"

#ifndef OSTRA_ZPX_ORIGIN
#error "OSTRA_ZPX_ORIGIN must be set by the build"
#endif

namespace ostra::zpxclient {
namespace {

// ValidHost reports whether host parses as a URL with a scheme and a host.
bool ValidHost(const std::string& host) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, host.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

std::mutex sender_mu;  // guards CurrentSender()

Reporter& DefaultReporter() {
  static Reporter* reporter = new Reporter();  // lives as long as the process; reports may run at exit
  return *reporter;
}

Sender& CurrentSender() {
  static Sender sender = [](ErrorCode code, const logutil::LoggerPtr& logger) {
    return DefaultReporter().SendErrorCode(code, logger);
  };
  return sender;
}

}  // namespace

const char* Origin() { return OSTRA_ZPX_ORIGIN; }

Error SendErrorCode(ErrorCode code, const logutil::LoggerPtr& logger) {
  Sender sender;
  {
    std::lock_guard<std::mutex> lock(sender_mu);
    sender = CurrentSender();
  }
  return sender(code, logger);
}

Sender SetSendErrorCode(Sender sender) {
  std::lock_guard<std::mutex> lock(sender_mu);
  std::swap(CurrentSender(), sender);
  return sender;
}

Reporter::Reporter(Settings settings) : settings_(std::move(settings)) {}
Reporter::~Reporter() = default;

Error Reporter::initZpxHttpClient(const std::string& host, const logutil::LoggerPtr& logger, int min_port,
                                  int max_port) {
  Error result;
  std::call_once(once_, [&] {
    static std::once_flag curl_once;
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    logutil::LoggerPtr log = logger ? logger : logutil::DiscardLogger();
    if (!ValidHost(host)) {
      init_err_ = NewError(Sprintf("the ZPX host is invalid: %s", host));
      result = init_err_;
      return;
    }
    client_ = std::make_unique<zpxHttpClient>(host, min_port, max_port, settings_.ca_pem, log);
    result = client_->findZpxEndpoint();
  });
  return result;
}

Error Reporter::SendErrorCode(ErrorCode code, const logutil::LoggerPtr& logger) {
  if (Error err = initZpxHttpClient(settings_.host, logger, settings_.min_port, settings_.max_port)) return err;
  // Without a client (the host was invalid) every report fails the same way.
  if (!client_) return init_err_;
  return client_->sendErrorMessage(code);
}

}  // namespace ostra::zpxclient
