// The command-line flag parser, with the conventional behaviour programs of
// this kind share: one or two leading dashes, "-x=v" and "-x v", bool switches
// alone mean true, integers with sign and base prefixes, parsing stops at the
// first word that is not a switch or after "--", "-h"/"-help" ask for usage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostra::config {

// ErrHelp is returned when -h or -help was given and is not a declared switch.
extern const Error ErrHelp;

// ParseInt64 parses an integer the way switch values are parsed: optional
// sign, base prefixes 0b/0o/0x (or a leading 0 for octal), underscores between
// digits with a prefix. Errors are "parse error" or "value out of range".
Result<int64_t> ParseInt64(std::string_view s);
// ParseBool accepts 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  enum class OnError { kContinue, kExit };  // kExit: status 0 after help, 2 after an error

  explicit FlagSet(OnError on_error) : on_error_(on_error) {}

  void BoolVar(bool* target, const std::string& name, bool value, const std::string& usage);
  void StringVar(std::string* target, const std::string& name, const std::string& value, const std::string& usage);
  // Int64Var accepts values from min to max; others fail as "value out of range".
  void Int64Var(int64_t* target, const std::string& name, int64_t value, const std::string& usage,
                int64_t min = INT64_MIN, int64_t max = INT64_MAX);

  // SetUsage installs the function called on -h/-help and after a parse error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // SetOutput replaces where parse errors are written (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  // Parse parses the words after the program name.
  Error Parse(const std::vector<std::string>& args);
  // Args returns the words left after parsing.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    int64_t min = INT64_MIN;  // the range of a kInt value
    int64_t max = INT64_MAX;
  };
  void Define(const std::string& name, Kind kind, void* target, const std::string& usage);
  Error Fail(Error err);
  // ParseOne handles one switch; false when parsing stops.
  Result<bool> ParseOne();

  OnError on_error_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  std::function<void(std::string_view)> out_;
};

}  // namespace ostra::config
