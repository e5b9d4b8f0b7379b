// Unit files and systemctl: writing and removing the units of the two
// services, and the systemctl calls that load, enable, start, stop and
// disable them.
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

namespace {

// readUnit gives the unit file's text, or nothing when there is none.
std::optional<std::string> readUnit(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// writeUnit replaces the unit file in one step: the text goes to a new file
// beside it, made 0644 whatever the umask (systemd's units are readable by
// all and writable by their owner only), synced, then renamed over the unit.
// On any failure the unit that was there is untouched.
Error writeUnit(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathErr(op, path, e);
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathErr("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathErr("rename", path, e);
  }
  return {};
}

// removeService is RemoveService that also says whether it found (and so
// removed) a unit.
Error removeService(const std::string& name, bool* removed) {
  *removed = false;
  const std::string path = UnitPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    const std::string text = Sprintf("Cannot find service, continuing: %v\n",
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
  *removed = true;
  if (Error err = systemctl(name, {"daemon-reload"})) return Errorf("Cannot delete service: %w", err);
  return {};
}

}  // namespace

Error InstallService(const std::string& name, const std::string& displayName, const std::string& description,
                     const std::vector<std::string>& args) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  const std::string path = UnitPath(name);
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::error_code ec;
  std::filesystem::create_directories(unitDir(name), ec);
  if (ec) return Errorf("mkdir %s: %s", unitDir(name), ec.message());
  // A unit that is there (a working service, most often) is replaced in
  // place and restarted, and put back when the new one cannot be started.
  const std::optional<std::string> previous = readUnit(path);
  if (Error err = writeUnit(path, unitText(name, displayName, description, argv, userUnits(name)))) return err;
  const std::string unit = name + ".service";
  for (const auto& call : std::vector<std::vector<std::string>>{
           {"daemon-reload"}, {"enable", unit}, {previous ? "restart" : "start", unit}}) {
    Error err = systemctl(name, call);
    if (!err) continue;
    logutil::StdLogger()->Printf("Got error trying to create service: %v", err);
    if (previous) {
      if (Error back = writeUnit(path, *previous)) {
        logutil::StdLogger()->Printf("Cannot restore the previous unit %s: %v", path, back);
      } else if (!systemctl(name, {"daemon-reload"})) {
        (void)systemctl(name, {"start", unit});
      }
    } else {
      (void)systemctl(name, {"disable", unit});
      std::filesystem::remove(path, ec);
      (void)systemctl(name, {"daemon-reload"});
    }
    return err;
  }
  return {};
}

Error RemoveService(const std::string& name) {
  bool removed = false;
  return removeService(name, &removed);
}

Error UninstallService(const std::string& name) {
  bool removed = false;
  if (Error err = removeService(name, &removed)) {
    logutil::StdLogger()->Printf("Cannot remove service: %v", err);
    return err;
  }
  // Only the TUN service owns the interface, and only when its unit was
  // here: without one, an interface of that name is someone else's.
  if (name != kTunService || !removed) return {};
  if (Error err = RemoveTunAdapter()) {
    logutil::StdLogger()->Printf("Cannot remove TUN adapter: %v", err);
    return err;
  }
  return {};
}

}  // namespace ostra::winsvc
