// The TCP proxy's store helpers: the target broker under "abconfig" and the
// broker keys under "keys", in the user's ".ostralink/config" directory
// (or the directory given). Each opens its store anew for the call.
#pragma once

#include <string>
#include <vector>

#include "brokerapiclient/models.h"
#include "internal/base/error.h"
#include "internal/broker/broker.h"
#include "internal/broker/key_entry.h"
#include "internal/logutil/logger.h"

namespace ostra::tcpproxy {

// ConfigDirectory returns dir, or the user's ".ostralink/config" when dir is "".
Result<std::string> ConfigDirectory(const std::string& dir);

Error writeClientConfig(const std::string& dir, const broker::Client& client, const logutil::LoggerPtr& logger);
Result<broker::ClientPtr> readTargetBroker(const std::string& dir, const logutil::LoggerPtr& logger);
Error addBrokerPrivateKeyAndWrite(const std::string& dir, const broker::BrokerPrivateKeyEntry& entry,
                                  const logutil::LoggerPtr& logger);
Result<std::vector<broker::BrokerPrivateKeyEntry>> readBrokerPrivateKeys(const std::string& dir,
                                                                         const logutil::LoggerPtr& logger);
Result<std::vector<brokerapiclient::Token>> makeTokenBundle(const std::string& dir, const logutil::LoggerPtr& logger);

}  // namespace ostra::tcpproxy
