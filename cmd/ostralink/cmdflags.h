// The typed switch layer of the entry point: each declared switch knows its
// help entry and default text, and registers itself with the flag parser.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/config/flagset.h"

namespace ostra::cmd {

// Out is where help text goes (standard error in the program).
using Out = std::string;

class CmdFlag {
 public:
  virtual ~CmdFlag() = default;
  // Hidden is true when the switch is left out of the help text.
  virtual bool Hidden() const = 0;
  // PopulateDefaultText fills the text after "Default:" when none was given.
  virtual void PopulateDefaultText() = 0;
  // PrintHelp appends the switch's help entry.
  virtual void PrintHelp(Out* out) const = 0;
  // Register stores the default into the variable and declares the switch.
  virtual void Register(config::FlagSet* fs) = 0;
};

struct BaseCmdFlag {
  std::string Name;
  bool Hide = false;
  std::string HelpText;
  std::string DefaultText;
  void PrintHelp(Out* out) const;
};

struct BoolCmdFlag final : CmdFlag {
  BaseCmdFlag base;
  bool* Var;
  bool DefVal;
  BoolCmdFlag(BaseCmdFlag b, bool* var, bool def) : base(std::move(b)), Var(var), DefVal(def) {}
  bool Hidden() const override { return base.Hide; }
  void PopulateDefaultText() override;
  void PrintHelp(Out* out) const override { base.PrintHelp(out); }
  void Register(config::FlagSet* fs) override;
};

struct StringCmdFlag final : CmdFlag {
  BaseCmdFlag base;
  std::string* Var;
  std::string DefVal;
  StringCmdFlag(BaseCmdFlag b, std::string* var, std::string def)
      : base(std::move(b)), Var(var), DefVal(std::move(def)) {}
  bool Hidden() const override { return base.Hide; }
  void PopulateDefaultText() override;
  void PrintHelp(Out* out) const override { base.PrintHelp(out); }
  void Register(config::FlagSet* fs) override;
};

struct IntCmdFlag final : CmdFlag {
  BaseCmdFlag base;
  int64_t* Var;
  int64_t DefVal;
  // The accepted values; others are a parse error ("value out of range").
  int64_t Min = INT64_MIN;
  int64_t Max = INT64_MAX;
  IntCmdFlag(BaseCmdFlag b, int64_t* var, int64_t def) : base(std::move(b)), Var(var), DefVal(def) {}
  IntCmdFlag(BaseCmdFlag b, int64_t* var, int64_t def, int64_t min, int64_t max)
      : base(std::move(b)), Var(var), DefVal(def), Min(min), Max(max) {}
  bool Hidden() const override { return base.Hide; }
  void PopulateDefaultText() override;
  void PrintHelp(Out* out) const override { base.PrintHelp(out); }
  void Register(config::FlagSet* fs) override;
};

// CmdFlags returns the process-wide ordered flag list.
std::vector<std::unique_ptr<CmdFlag>>& CmdFlags();

// setupCmdFlags builds and registers the switches and parses args (the words
// after the program name); a parse error or -h ends the process.
void setupCmdFlags(const std::vector<std::string>& args);

// PrintUsage appends the usage lines.
void PrintUsage(Out* out);
// HelpText returns the whole help text; PrintHelpText writes it to standard error.
std::string HelpText();
void PrintHelpText();

}  // namespace ostra::cmd
