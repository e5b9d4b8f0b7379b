// A test-only widening of the broker API client's trust: when the
// environment variable OSTRALINK_TEST_ONLY_BROKER_CA_FILE names a PEM file,
// clients made with the built-in roots ("" or "DEFAULT") also trust the
// certificates in that file, so that tests can run a broker with a
// throw-away authority. Unset or empty (the normal case), nothing changes:
// the built-in roots alone are trusted.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace ostra::brokerapiclient {

inline constexpr const char* kTestOnlyBrokerCAFileEnv = "OSTRALINK_TEST_ONLY_BROKER_CA_FILE";

// TestOnlyExtraRootsPEM returns the PEM text of the file named by
// OSTRALINK_TEST_ONLY_BROKER_CA_FILE, or "" when the variable is unset or
// empty. A file that cannot be read gives its read error; a file without
// any certificate gives "Couldn't append certs from pem file".
Result<std::string> TestOnlyExtraRootsPEM();

}  // namespace ostra::brokerapiclient
