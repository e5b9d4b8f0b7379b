// Unit files and systemctl: writing and removing the units of the two
// services, and the systemctl calls that load, enable, start, stop and
// disable them.
#include <cxxabi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <typeinfo>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/spawnattr_linux.h"
#include "internal/logutil/logger.h"
#include "internal/winsvc/service.h"

extern char** environ;

namespace ostra::winsvc {
namespace {

bool userUnits(const std::string& name) { return name == kTcpService && ::geteuid() != 0; }

// absoluteEnv returns an environment variable's value when it is an absolute path.
std::string absoluteEnv(const char* var) {
  const char* v = std::getenv(var);
  return (v != nullptr && v[0] == '/') ? std::string(v) : std::string();
}

std::string unitDir(const std::string& name) {
  if (std::string dir = absoluteEnv("OSTRALINK_UNIT_DIR"); !dir.empty()) return dir;
  if (!userUnits(name)) return "/etc/systemd/system";
  if (std::string xdg = absoluteEnv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg + "/systemd/user";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/systemd/user";
}

// SystemctlError is the failure of one systemctl call.
class SystemctlError final : public ErrorImpl {
 public:
  explicit SystemctlError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// StartError: the systemctl program could not be started at all (the
// service manager cannot be reached).
class StartError final : public ErrorImpl {
 public:
  explicit StartError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// systemctl runs the systemctl program with `args` (plus "--user" for user
// units), sharing standard output and error, and waits for it.
Error systemctl(const std::string& name, std::vector<std::string> args) {
  std::string program = absoluteEnv("OSTRALINK_SYSTEMCTL");
  if (program.empty()) program = "/usr/bin/systemctl";
  if (userUnits(name)) args.insert(args.begin(), "--user");
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  DefaultSignalsSpawnAttr attr;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) return MakeError<StartError>(Sprintf("fork/exec %s: %s", program, MakeError<SyscallError>(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeError<SystemctlError>(Sprintf("wait: %s", MakeError<SyscallError>(errno)));
  }
  std::string call = "systemctl";
  for (size_t i = 1; i < args.size(); ++i) call += " " + args[i];
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return MakeError<SystemctlError>(Sprintf("%s: exit status %d", call, WEXITSTATUS(status)));
  return MakeError<SystemctlError>(Sprintf("%s: ended by signal %d", call, WTERMSIG(status)));
}

// typeName names an error's dynamic type, for "%T"-style messages.
std::string typeName(const Error& err) {
  if (!err.get()) return "<nil>";
  const ErrorImpl& impl = *err.get();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(typeid(impl).name(), nullptr, nullptr, &status),
                                           std::free);
  std::string n = status == 0 && d ? d.get() : typeid(impl).name();
  if (size_t colon = n.rfind("::"); colon != std::string::npos) n = n.substr(colon + 2);
  return "*winsvc." + n;
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("readlink /proc/self/exe: %s", ec.message());
  return p.string();
}

std::string quoteWord(const std::string& w) {
  std::string out = "\"";
  for (unsigned char c : w) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string UnitPath(const std::string& name) { return unitDir(name) + "/" + name + ".service"; }

std::string execStartLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& w : argv) line += (line.empty() ? "" : " ") + quoteWord(w);
  return line;
}

std::string unitText(const std::string& name, const std::string& displayName, const std::string& description,
                     const std::vector<std::string>& argv, bool user_unit) {
  std::string text = Sprintf("# %s.service: %s, installed by \"ostralink -svcinstall\".\n", name, description);
  text += "[Unit]\n";
  text += "Description=" + displayName + "\n";
  text += "Documentation=man:ostralink(1)\n";
  text += user_unit ? "" : "After=network.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + execStartLine(argv) + "\n";
  text += "KillMode=mixed\n";
  text += "\n[Install]\n";
  text += user_unit ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return text;
}

Error InstallService(const std::string& name, const std::string& displayName, const std::string& description,
                     const std::vector<std::string>& args) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  const std::string path = UnitPath(name);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (Error err = UninstallService(name)) return err;
  }
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::filesystem::create_directories(unitDir(name), ec);
  if (ec) return Errorf("mkdir %s: %s", unitDir(name), ec.message());
  {
    const std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << unitText(name, displayName, description, argv, userUnits(name));
    out.close();
    if (!out) {
      int e = errno;
      std::filesystem::remove(tmp, ec);
      return Errorf("open %s: %s", path, MakeError<SyscallError>(e));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return Errorf("rename %s: %s", path, ec.message());
  }
  for (const auto& call : std::vector<std::vector<std::string>>{
           {"daemon-reload"}, {"enable", name + ".service"}, {"start", name + ".service"}}) {
    if (Error err = systemctl(name, call)) {
      logutil::StdLogger()->Printf("Got error trying to create service: %v", err);
      return err;
    }
  }
  return {};
}

Error RemoveService(const std::string& name) {
  const std::string path = UnitPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    const std::string text = Sprintf("Cannot find service, continuing: %v",
                                     Errorf("open %s: no such file or directory", path));
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return {};
  }
  if (Error err = systemctl(name, {"stop", name + ".service"})) {
    if (err.get() && dynamic_cast<const StartError*>(err.get())) {
      return Errorf("Cannot connect to service manager: %w", err);
    }
    const std::string text = Sprintf("Cannot stop %s: %v [%s]\n", name, err, typeName(err));
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  if (Error err = systemctl(name, {"disable", name + ".service"})) return Errorf("Cannot delete service: %w", err);
  if (!std::filesystem::remove(path, ec) && ec) {
    return Errorf("Cannot delete service: %w", Errorf("remove %s: %s", path, ec.message()));
  }
  if (Error err = systemctl(name, {"daemon-reload"})) return Errorf("Cannot delete service: %w", err);
  return {};
}

Error UninstallService(const std::string& name) {
  if (Error err = RemoveService(name)) {
    logutil::StdLogger()->Printf("Cannot remove service: %v", err);
    return err;
  }
  // Only the TUN service owns the interface: replacing or removing the TCP
  // proxy's unit leaves a running TUN service's interface alone.
  if (name != kTunService) return {};
  if (Error err = RemoveTunAdapter()) {
    logutil::StdLogger()->Printf("Cannot remove TUN adapter: %v", err);
    return err;
  }
  return {};
}

}  // namespace ostra::winsvc
