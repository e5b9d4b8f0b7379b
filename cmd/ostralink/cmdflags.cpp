// The nineteen switches, their help entries and the usage text.
#include "cmd/ostralink/cmdflags.h"

#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/config/build_info.h"
#include "internal/config/values.h"
#include "internal/runmodes/runmodes.h"

namespace ostra::cmd {

// Each entry is a name line, an indented help line and, only when DefaultText is non-empty, an
// indented "Default:" line; for keepalive that last line reads "    Default: '10'".
void BaseCmdFlag::PrintHelp(Out* out) const {
  *out += Sprintf(" -%s\n", Name);
  *out += Sprintf("    %s\n", HelpText);
  if (!DefaultText.empty()) *out += Sprintf("    Default: %s\n", DefaultText);
}

// An explicit DefaultText is never overwritten, so only switches given "" get generated text; for
// a boolean that is always its quoted value, such as "'false'".
void BoolCmdFlag::PopulateDefaultText() {
  if (base.DefaultText.empty()) base.DefaultText = Sprintf("'%t'", DefVal);
}
// Every string switch here defaults to "", which leaves DefaultText empty, so only browser, log
// and logDir show a Default line, from their hand-written text.
void StringCmdFlag::PopulateDefaultText() {
  if (base.DefaultText.empty() && !DefVal.empty()) base.DefaultText = Sprintf("'%s'", DefVal);
}
// Integers always get text, so keepalive shows "'10'"; tempInsecureSeconds would show "'0'" but is
// hidden.
void IntCmdFlag::PopulateDefaultText() {
  if (base.DefaultText.empty()) base.DefaultText = Sprintf("'%d'", DefVal);
}

// The default is written into the shared variable before the switch is declared, so the variable
// already holds it before parsing starts.
void BoolCmdFlag::Register(config::FlagSet* fs) {
  *Var = DefVal;
  fs->BoolVar(Var, base.Name, DefVal, base.HelpText);
}
void StringCmdFlag::Register(config::FlagSet* fs) {
  *Var = DefVal;
  fs->StringVar(Var, base.Name, DefVal, base.HelpText);
}
// Min and Max go to the parser as the accepted range; keepalive passes 0 to kMaxKeepaliveSeconds,
// and tempInsecureSeconds keeps the full int64 range.
void IntCmdFlag::Register(config::FlagSet* fs) {
  *Var = DefVal;
  fs->Int64Var(Var, base.Name, DefVal, base.HelpText, Min, Max);
}

// A function-local static, built on first use and shared by BuildFlagList, HelpText and
// setupCmdFlags; the order of the Add calls is the order of the help entries.
std::vector<std::unique_ptr<CmdFlag>>& CmdFlags() {
  static std::vector<std::unique_ptr<CmdFlag>> flags;
  return flags;
}

namespace {

void Add(std::unique_ptr<CmdFlag> f) { CmdFlags().push_back(std::move(f)); }

// Clearing first means a repeated call rebuilds the list instead of appending duplicates; each
// switch keeps a pointer into config::Flags(), which parsing writes through.
void BuildFlagList() {
  config::Values& v = config::Flags();
  CmdFlags().clear();
  // The second BaseCmdFlag field is Hide; arc, http, tempInsecureSeconds and stoptcp set it, so
  // they parse normally but never appear in the help text.
  Add(std::make_unique<BoolCmdFlag>(
      BaseCmdFlag{"arc", true, "Use when launching Arcanist application (e.g. -arc -relay relay.example.com arc diff)", ""},
      &v.arc, false));
  Add(std::make_unique<StringCmdFlag>(
      BaseCmdFlag{"browser", false, "Command used to launch the user's browser", "Uses your default browser"},
      &v.browser, ""));
  Add(std::make_unique<StringCmdFlag>(
      BaseCmdFlag{"http", true, "Force a fixed HTTP callback service address (e.g. host:port)", ""}, &v.http, ""));
  Add(std::make_unique<StringCmdFlag>(
      BaseCmdFlag{"host", false, "Hostname to connect to (e.g. host.example.com:22)", ""}, &v.host, ""));
  Add(std::make_unique<BoolCmdFlag>(
      BaseCmdFlag{"insecure", false, "For debugging or testing only, disable all TLS validation", ""}, &v.insecure,
      false));
  Add(std::make_unique<IntCmdFlag>(
      BaseCmdFlag{"keepalive", false, "Send keepalive traffic if idle for this many seconds, or 0 to not send any", ""},
      &v.keepalive, 10, 0, config::kMaxKeepaliveSeconds));
  Add(std::make_unique<StringCmdFlag>(
      BaseCmdFlag{"log", false,
                  "Specify a file to write debug logs to (e.g. `/home/user/ostralink.log`. A new file will be "
                  "created if one doesn't exist with the specified name.)",
                  "No logging by default"},
      &v.log, ""));
  Add(std::make_unique<StringCmdFlag>(
      BaseCmdFlag{"logDir", false, "Specifies a directory to write debug logs to", "No logging by default"},
      &v.log_dir, ""));
  Add(std::make_unique<StringCmdFlag>(
      BaseCmdFlag{"relay", false, "Authentication relay to use for establishing connections", ""}, &v.relay, ""));
  Add(std::make_unique<BoolCmdFlag>(BaseCmdFlag{"v", false, "Prints the ostralink version and exits", ""},
                                    &v.version, false));
  Add(std::make_unique<BoolCmdFlag>(BaseCmdFlag{"tun", false, "Activates TUN device mode", ""}, &v.tun, false));
  Add(std::make_unique<BoolCmdFlag>(BaseCmdFlag{"tcp", false, "Activates TCP Proxy mode.", ""}, &v.tcp, false));
  Add(std::make_unique<StringCmdFlag>(BaseCmdFlag{"reg", false, "Activates Registration mode.", ""}, &v.reg, ""));
  Add(std::make_unique<BoolCmdFlag>(BaseCmdFlag{"getReg", false, "Gets registered target KVR.", ""}, &v.get_reg,
                                    false));
  Add(std::make_unique<BoolCmdFlag>(BaseCmdFlag{"clearReg", false, "Clears the registered target KVR.", ""},
                                    &v.clear_reg, false));
  Add(std::make_unique<IntCmdFlag>(
      BaseCmdFlag{"tempInsecureSeconds", true,
                  "For debugging or testing only, disables TLS validation for relays serving non-trusted/invalid SSL "
                  "certificates for x seconds",
                  ""},
      &v.temp_insecure_seconds, 0));
  Add(std::make_unique<BoolCmdFlag>(BaseCmdFlag{"stoptcp", true, "Stops ostralink tcp proxy", ""}, &v.stoptcp,
                                    false));
  Add(std::make_unique<BoolCmdFlag>(
      BaseCmdFlag{"svcinstall", false, "Creates ostralink as windows service (requires -tun or -tcp switches)", ""},
      &v.svcinstall, false));
  Add(std::make_unique<BoolCmdFlag>(
      BaseCmdFlag{"svcuninstall", false, "Removes ostralink as windows service (requires -tun or -tcp switches)", ""},
      &v.svcuninstall, false));
}

}  // namespace

// Usage lines are driven by the documented run modes; only modes named "SSH" or "TCP proxy" get a
// command line after the indent.
void PrintUsage(Out* out) {
  *out += "usage:\n";
  for (const auto& mode : runmodes::DocumentedRunModes()) {
    *out += "    ";
    if (mode->Name() == "SSH") {
      *out += Sprintf("%s -host <hostname or ip> -relay <hostname>\n", "ostralink [<options>]");
    } else if (mode->Name() == "TCP proxy") {
      *out += Sprintf("%s -tcp", "ostralink [<options>]") + "\n";
    }
  }
}

// Built in a fixed order: usage lines, the version line, then each non-hidden switch in list
// order.
std::string HelpText() {
  std::string out;
  PrintUsage(&out);
  out += Sprintf("\nostralink version %s [%s]\n", config::kVersion, config::kBuildID);
  for (const auto& f : CmdFlags()) {
    if (!f->Hidden()) f->PrintHelp(&out);
  }
  return out;
}

// Descriptor 2 is standard error; this function is also the parser's usage callback.
void PrintHelpText() { WriteAll(2, HelpText()); }

void setupCmdFlags(const std::vector<std::string>& args) {
  // Default texts are filled before Parse, because the usage callback can print the help text
  // while parsing.
  BuildFlagList();
  // kExit makes a parse error end the process instead of returning here.
  static config::FlagSet parser(config::FlagSet::OnError::kExit);
  for (auto& f : CmdFlags()) {
    f->PopulateDefaultText();
    f->Register(&parser);
  }
  parser.SetUsage(PrintHelpText);
  parser.Parse(args);
  // The words after the last switch are kept in the shared values for the run modes to read.
  config::Flags().remaining = parser.Args();
}

}  // namespace ostra::cmd
