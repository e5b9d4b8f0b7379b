// Reads the "--flag value" and "--flag=value" switches of our development
// tools (devrelay, devbroker), so each tool only says what its switches mean.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace ostra::tools {

class SwitchReader {
 public:
  explicit SwitchReader(const std::vector<std::string>& args) : args_(args) {}

  // Next moves to the next switch; false when none is left.
  bool Next() {
    if (next_ >= args_.size()) return false;
    flag_ = args_[next_++];
    value_.clear();
    has_value_ = false;
    if (size_t eq = flag_.find('='); flag_.starts_with("--") && eq != std::string::npos) {
      value_ = flag_.substr(eq + 1);
      flag_ = flag_.substr(0, eq);
      has_value_ = true;
    }
    return true;
  }
  // Flag is the current switch without any "=value".
  const std::string& Flag() const { return flag_; }
  // Value is the current switch's value: after its "=", else the next word.
  Result<std::string> Value() {
    if (has_value_) return value_;
    if (next_ >= args_.size()) return Errorf("%s needs a value", flag_);
    return args_[next_++];
  }
  // NoValue fails for a switch that takes no value but was given "=value".
  Error NoValue() const { return has_value_ ? Errorf("%s takes no value", flag_) : Error(); }

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
  std::string flag_, value_;
  bool has_value_ = false;
};

}  // namespace ostra::tools
