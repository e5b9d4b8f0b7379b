// Throw-away TLS material of the fake agent: a certificate authority and a
// server certificate for the loopback names signed by it (tools/devcerts),
// held as the objects the HTTPS server takes.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::fakezpx {

struct TestCerts {
  std::string ca_pem;                // the authority's certificate, PEM
  devcerts::X509Ptr server_cert;     // for "localhost", 127.0.0.1 and ::1
  devcerts::PKeyPtr server_key;

  // Generate makes a new authority (P-256, valid for a day) and server certificate.
  static Result<std::shared_ptr<TestCerts>> Generate();
};

}  // namespace ostra::fakezpx
