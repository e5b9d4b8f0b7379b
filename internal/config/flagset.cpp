// Switch parsing and the integer and bool value syntax.
#include "internal/config/flagset.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/fsutil.h"

namespace ostra::config {

const Error ErrHelp = NewError("flag: help requested");

namespace {

const Error kErrParse = NewError("parse error");
const Error kErrRange = NewError("value out of range");

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// UnderscoreOK reports whether underscores sit only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<uint64_t> ParseUint64Base0(std::string_view s) {
  if (s.empty()) return kErrParse;
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return kErrParse;
    }
    if (d >= base) return kErrParse;
    if (n >= cutoff) return kErrRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return kErrRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return kErrParse;
  return n;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return kErrParse;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = ParseUint64Base0(s);
  if (!un.ok()) return un.error();
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return kErrRange;
  if (neg && *un > cutoff) return kErrRange;
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return kErrParse;
}

void FlagSet::Define(const std::string& name, Kind kind, void* target, const std::string& usage) {
  if (flags_.count(name) || name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag redefined or malformed: %s\n", name.c_str());
    std::abort();
  }
  flags_[name] = Flag{kind, target, usage, INT64_MIN, INT64_MAX};
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool value, const std::string& usage) {
  *target = value;
  Define(name, Kind::kBool, target, usage);
}

void FlagSet::StringVar(std::string* target, const std::string& name, const std::string& value,
                        const std::string& usage) {
  *target = value;
  Define(name, Kind::kString, target, usage);
}

void FlagSet::Int64Var(int64_t* target, const std::string& name, int64_t value, const std::string& usage,
                       int64_t min, int64_t max) {
  *target = value;
  Define(name, Kind::kInt, target, usage);
  flags_[name].min = min;
  flags_[name].max = max;
}

Error FlagSet::Fail(Error err) {
  std::string line = err.Text() + "\n";
  if (out_) {
    out_(line);
  } else {
    (void)WriteAll(2, line);
  }
  if (usage_) usage_();
  return err;
}

Result<bool> FlagSet::ParseOne() {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the switches
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: %s", s));
  rest_.erase(rest_.begin());
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      return ErrHelp;
    }
    return Fail(Errorf("flag provided but not defined: -%s", name));
  }
  Flag& f = it->second;
  if (f.kind == Kind::kBool) {
    auto b = ParseBool(has_value ? value : "true");
    if (!b.ok()) return Fail(Errorf("invalid boolean value %q for -%s: %v", value, name, b.error()));
    *static_cast<bool*>(f.target) = *b;
    return true;
  }
  if (!has_value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    has_value = true;
  }
  if (!has_value) return Fail(Errorf("flag needs an argument: -%s", name));
  if (f.kind == Kind::kString) {
    *static_cast<std::string*>(f.target) = value;
    return true;
  }
  auto n = ParseInt64(value);
  if (!n.ok()) return Fail(Errorf("invalid value %q for flag -%s: %v", value, name, n.error()));
  if (*n < f.min || *n > f.max) return Fail(Errorf("invalid value %q for flag -%s: %v", value, name, kErrRange));
  *static_cast<int64_t*>(f.target) = *n;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  for (;;) {
    auto more = ParseOne();
    if (!more.ok()) {
      if (on_error_ == OnError::kExit) {
        std::fflush(nullptr);
        std::exit(more.error() == ErrHelp ? 0 : 2);
      }
      return more.error();
    }
    if (!*more) return {};
  }
}

}  // namespace ostra::config
