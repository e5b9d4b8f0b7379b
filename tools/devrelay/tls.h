// TLS of the development relay: a throw-away certificate authority and a
// server certificate for the loopback names, made at start-up (or loaded from
// files), and the OpenSSL server context built from them.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostra::devrelay {

// TLSMaterial is the PEM text the server context is made of.
struct TLSMaterial {
  std::string ca_pem;    // the authority clients must trust (empty when a certificate was given)
  std::string cert_pem;  // the server's certificate chain
  std::string key_pem;   // the server's private key
};

// GenerateTLSMaterial makes a fresh CA and a server certificate for
// "localhost", 127.0.0.1 and ::1, valid for 30 days.
Result<TLSMaterial> GenerateTLSMaterial();

// LoadTLSMaterial reads a certificate chain and key from PEM files.
Result<TLSMaterial> LoadTLSMaterial(const std::string& cert_file, const std::string& key_file);

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// NewServerContext builds a TLS 1.2+ server context from the material.
Result<SSLCtxPtr> NewServerContext(const TLSMaterial& material);

// RandomHex returns `bytes` bytes from the cryptographic random source, in hex
// (session ids and cookie values).
std::string RandomHex(size_t bytes);

// OpenSSLError returns the text of OpenSSL's error queue (and clears it).
std::string OpenSSLError();

}  // namespace ostra::devrelay
