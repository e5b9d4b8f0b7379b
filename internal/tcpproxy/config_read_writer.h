// ProxyConfigReadWriter: the local configuration server's view of the TCP
// proxy (its configReadWriter), passing each operation to the front.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/configlistener/config_read_writer.h"
#include "internal/tcpproxy/tcpproxy.h"

namespace ostra::tcpproxy {

class ProxyConfigReadWriter final : public configlistener::configReadWriter {
 public:
  explicit ProxyConfigReadWriter(std::shared_ptr<TCPProxy> proxy) : p_(std::move(proxy)) {}
  Error ClearTargetBroker() override { return p_->ClearTargetBroker(); }
  Result<std::vector<broker::BrokerPrivateKeyEntry>> GetBrokerPrivateKeysFromCoordinator() override {
    return p_->GetBrokerPrivateKeysFromCoordinator();
  }
  Result<std::string> GetTargetBroker() override { return p_->GetTargetBroker(); }
  Error SendBrokerPrivateKeyEntryToCoordinator(const broker::BrokerPrivateKeyEntry& entry) override {
    return p_->SendBrokerPrivateKeyEntryToCoordinator(entry);
  }
  // The store's result: "/register" succeeds only once the broker is stored.
  Error SetTargetBroker(const std::string& brokerType, const std::string& brokerURL) override {
    return p_->SetTargetBroker(brokerType, brokerURL);
  }

 private:
  std::shared_ptr<TCPProxy> p_;
};

}  // namespace ostra::tcpproxy
