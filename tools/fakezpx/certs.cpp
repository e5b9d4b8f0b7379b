// The fake agent's certificates, made by tools/devcerts and parsed for the server.
#include "tools/fakezpx/certs.h"

namespace ostra::fakezpx {

Result<std::shared_ptr<TestCerts>> TestCerts::Generate() {
  auto material = devcerts::Generate("fakezpx test authority");
  if (!material.ok()) return material.error();
  auto cert = devcerts::ParseCert(material->cert_pem);
  if (!cert.ok()) return cert.error();
  auto key = devcerts::ParseKey(material->key_pem);
  if (!key.ok()) return key.error();
  auto out = std::make_shared<TestCerts>();
  out->ca_pem = material->ca_pem;
  out->server_cert = std::move(*cert);
  out->server_key = std::move(*key);
  return out;
}

}  // namespace ostra::fakezpx
