// Test support on every system: a logger writer that keeps each written
// line (without its line break), to check what a component logged.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/logutil/logger.h"

namespace ostra::logutil::testing {

class LineLog : public Writer, public std::enable_shared_from_this<LineLog> {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(bytes);
    if (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Has reports whether a line equal to `line` was written.
  bool Has(const std::string& line) {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // WaitFor waits up to `limit` until a line equal to `line` has been written.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Has(line);
  }
  LoggerPtr Logger() { return std::make_shared<logutil::Logger>(shared_from_this(), "", 0); }
  static std::shared_ptr<LineLog> Make() { return std::make_shared<LineLog>(); }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace ostra::logutil::testing
