// An in-memory configReadWriter for tests and test programs: it keeps the
// target broker (GetTargetBroker answers its URL) and the handed-over keys under a lock, counts the calls, and
// fails an operation on demand with a given error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/configlistener/config_read_writer.h"

namespace ostra::configlistener::testing {

class MemoryReadWriter final : public configReadWriter {
 public:
  struct State {
    std::string broker_type;
    std::string broker_url;
    bool set = false;  // SetTargetBroker has succeeded at least once
    std::vector<broker::BrokerPrivateKeyEntry> keys;
    int calls = 0;  // every operation, failed or not
  };

  Error ClearTargetBroker() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.calls;
    if (fail_clear_) return fail_clear_;
    s_.broker_type.clear();
    s_.broker_url.clear();
    return {};
  }
  Result<std::vector<broker::BrokerPrivateKeyEntry>> GetBrokerPrivateKeysFromCoordinator() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.calls;
    return s_.keys;
  }
  Result<std::string> GetTargetBroker() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.calls;
    if (fail_get_) return fail_get_;
    return s_.broker_url;
  }
  Error SendBrokerPrivateKeyEntryToCoordinator(const broker::BrokerPrivateKeyEntry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.calls;
    if (fail_send_) return fail_send_;
    s_.keys.push_back(entry);
    return {};
  }
  Error SetTargetBroker(const std::string& brokerType, const std::string& brokerURL) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.calls;
    if (fail_set_) return fail_set_;
    s_.broker_type = brokerType;
    s_.broker_url = brokerURL;
    s_.set = true;
    return {};
  }

  State Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }
  void FailClear(Error err) { std::lock_guard<std::mutex> lock(mu_); fail_clear_ = std::move(err); }
  void FailGet(Error err) { std::lock_guard<std::mutex> lock(mu_); fail_get_ = std::move(err); }
  void FailSend(Error err) { std::lock_guard<std::mutex> lock(mu_); fail_send_ = std::move(err); }
  void FailSet(Error err) { std::lock_guard<std::mutex> lock(mu_); fail_set_ = std::move(err); }

 private:
  std::mutex mu_;
  State s_;
  Error fail_clear_, fail_get_, fail_send_, fail_set_;
};

}  // namespace ostra::configlistener::testing
