// A test-only shortening of the broker API client's time limit: when the
// environment variable OSTRALINK_TEST_ONLY_BROKER_REQUEST_TIMEOUT_MS holds a
// number of milliseconds, clients made by NewBrokerapiClient limit each
// request (and its connecting) to that, so that tests can watch a stalled
// broker fail a request in well under a second. The setting can only shorten
// the limits, never lengthen or remove them. Unset or empty (the normal case),
// the production limits of https_transport.h hold.
#pragma once

#include "brokerapiclient/https_transport.h"
#include "internal/base/error.h"

namespace ostra::brokerapiclient {

inline constexpr const char* kTestOnlyBrokerRequestTimeoutEnv = "OSTRALINK_TEST_ONLY_BROKER_REQUEST_TIMEOUT_MS";

// TestOnlyLimits returns the transport limits to use: the defaults when
// OSTRALINK_TEST_ONLY_BROKER_REQUEST_TIMEOUT_MS is unset or empty; otherwise
// a request limit of that many milliseconds, with the connect limit no
// longer than it. A value that is not a whole number from 1 to the default
// request limit fails with
// `invalid OSTRALINK_TEST_ONLY_BROKER_REQUEST_TIMEOUT_MS "<value>": want milliseconds from 1 to 60000`.
Result<HTTPSLimits> TestOnlyLimits();

}  // namespace ostra::brokerapiclient
