// Appended executable signatures: an executable ends with a detached CMS
// SignedData (DER) over every byte before it, then a trailer of the
// signature's length (8 bytes, big-endian) and a magic text. The checks
// here are pure functions of an open file and the two build settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace ostra::rpcutil {

inline constexpr char kSignatureMagic[] = "~Ostralink signature appended~\n";
inline constexpr size_t kSignatureMagicLen = sizeof kSignatureMagic - 1;
inline constexpr size_t kSignatureTrailerLen = 8 + kSignatureMagicLen;
// Largest executable whose signature is checked, and largest signature.
inline constexpr size_t kMaxSignedExecutableBytes = size_t{512} << 20;
inline constexpr size_t kMaxSignatureBytes = 256 << 10;

// SignatureSettings name a genuine signer: the leaf's subject CN and the
// SHA-1 thumbprint (40 lowercase hex digits) of the root it chains to.
struct SignatureSettings {
  std::string signer_cn;
  std::string root_thumbprint;
};
// BuildSignatureSettings returns the values this build was configured with.
SignatureSettings BuildSignatureSettings();

// SignatureCheck tells which stage failed: the certificate chain (signer
// count, signer's name, chain and root) or the trust in the signature itself.
struct SignatureCheck {
  Error chain;
  Error trust;
  bool ok() const { return !chain && !trust; }
};

// CheckExecutableSignature checks the file open at fd (display name `path`).
// Hashing stops with an error at `deadline`.
SignatureCheck CheckExecutableSignature(int fd, const std::string& path, const SignatureSettings& settings,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace ostra::rpcutil
