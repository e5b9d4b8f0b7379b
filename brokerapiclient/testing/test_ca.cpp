// Throw-away certificate authorities for tests, made by tools/devcerts.
#include <cstdlib>

#include "brokerapiclient/testing/tls_fixture.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::testing {

TestCA MakeTestCA() {
  auto material = devcerts::Generate("ostra test CA");
  if (!material.ok()) abort();
  return TestCA{material->ca_pem, material->cert_pem, material->key_pem};
}

}  // namespace ostra::testing
