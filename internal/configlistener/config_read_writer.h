// configReadWriter: the operations of the TCP proxy that the local
// configuration server uses to read and change the registered target broker
// and to hand over broker keys. The TCP proxy implements it; the server
// itself stores nothing.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/broker/key_entry.h"

namespace ostra::configlistener {

class configReadWriter {
 public:
  virtual ~configReadWriter() = default;
  virtual Error ClearTargetBroker() = 0;
  virtual Result<std::vector<broker::BrokerPrivateKeyEntry>> GetBrokerPrivateKeysFromCoordinator() = 0;
  virtual Result<std::string> GetTargetBroker() = 0;
  virtual Error SendBrokerPrivateKeyEntryToCoordinator(const broker::BrokerPrivateKeyEntry& entry) = 0;
  // Returns the error of storing the change (the TCP proxy reports store failures).
  virtual Error SetTargetBroker(const std::string& brokerType, const std::string& brokerURL) = 0;
};

}  // namespace ostra::configlistener
