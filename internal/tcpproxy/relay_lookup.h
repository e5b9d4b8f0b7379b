// Relay lookup: which relay serves a diverted connection's destination.
// Two steps: the broker client names the host to ask (and, for a remote
// broker, the akey that host expects); then a POST to that host's
// "/get-relay" with the destination (and, for a remote broker, the token
// signed for that akey) names the relay.
//
// Outside input is held to narrow forms: the broker's host must be
// host[:port] and the relay name host[:port] or https://host[:port], a route whose "stat" is not OK fails, answers
// are capped in size, the whole lookup has a time limit and follows its
// caller's cancellation, and no token reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brokerapiclient/models.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/broker/broker.h"
#include "internal/logutil/logger.h"
#include "internal/zpxclient/zpxclient.h"

namespace ostra::tcpproxy {

// LookupTuple is a connection's four-tuple as the client program opened it
// (client -> the virtual remote); addresses are dotted IPv4 texts.
struct LookupTuple {
  std::string src_ip;
  uint16_t src_port = 0;
  std::string dst_ip;
  uint16_t dst_port = 0;
  // String prints "%v:%d -> %v:%d".
  std::string String() const;
};

// RelayLookupOptions are the limits of one lookup.
struct RelayLookupOptions {
  std::chrono::nanoseconds time_limit = std::chrono::seconds(30);  // both steps together
  size_t max_answer_bytes = 64 * 1024;                              // a longer "/get-relay" answer fails
  // insecure is read once per lookup, when its HTTPS client is made;
  // unset: the process-wide TLS-insecure switch (config::Insecure).
  std::function<bool()> insecure;
  Clock* clock = nullptr;  // the time limit's clock; null: RealClock
};

// The fixed texts of lookup failures.
extern const Error ErrNilRouteResponse;  // "received a nil response brokerclient Route"
extern const Error ErrNoTokenForAkey;    // "no tokens for akey in bundle"
extern const Error ErrTokenAkeyNotSet;   // "found a token where the akey was not set"

// getRelayFromIPPortF finds the relay for conn's destination: a route from
// `client`, then "/get-relay" on the route's host (with the token for the
// route's akey when the broker is remote). Logs "Getting relay for
// connection %s" and, for an answer other than 200, the status line, through
// `logger`. A cancelled `ctx` or the time limit ends the lookup with an
// error that wraps the context's error.
Result<std::string> getRelayFromIPPortF(const Context& ctx, const LookupTuple& conn, const broker::ClientPtr& client,
                                        const std::vector<brokerapiclient::Token>& tokens,
                                        const logutil::LoggerPtr& logger, const RelayLookupOptions& options = {});

// RouteRequestsRunning returns how many route requests are still running
// on their own threads, including those of lookups that have given up. Each
// ends by itself within the broker API client's request limit.
int RouteRequestsRunning();

// getJwtForAkey returns the first token whose akey is exactly `akey`; a
// token without an akey fails the search with ErrTokenAkeyNotSet, and no
// match gives ErrNoTokenForAkey.
Result<brokerapiclient::Token> getJwtForAkey(const std::string& akey,
                                             const std::vector<brokerapiclient::Token>& tokens);

// LookupErrorCode is the health-agent code for a failed lookup:
// CertificateErrorCode when the error's text contains "x509", else
// RelayLookupErrorCode.
zpxclient::ErrorCode LookupErrorCode(const Error& err);
// ReportLookupFailure sends LookupErrorCode(err) to the health agent through
// zpxclient::SendErrorCode in this thread, ignoring the result.
void ReportLookupFailure(const Error& err, const logutil::LoggerPtr& logger);

// ValidHostPort reports whether text is host[:port]: a DNS name (letters,
// digits, '-' and '.'), a dotted IPv4 address or a bracketed IPv6 address,
// optionally followed by ':' and a decimal port from 1 to 65535.
bool ValidHostPort(std::string_view text);

// ValidRelayName reports whether a relay named by "/get-relay" is
// host[:port], or that after "https://" with at most a final "/".
bool ValidRelayName(std::string_view text);

// DecodeGetRelayAnswer reads the body of a 200 answer of "/get-relay" and
// returns its "relay" member. `shown` is the request body without its token,
// used in the messages. Fails with the JSON decoder's error, with
// "/get-relay[%s] returned empty relay", or when ValidRelayName refuses the relay.
Result<std::string> DecodeGetRelayAnswer(std::string_view body, std::string_view shown);

}  // namespace ostra::tcpproxy
