// Peer verification on Linux: a peer's executable is opened through
// /proc/<pid>/exe itself (so the checked file is the one the process runs,
// even if its path is replaced meanwhile), the pid is confirmed to still
// name the connected process through its pidfd, and the appended signature
// is checked within a deadline. A root listener, which other users may not
// inspect, names itself in a root-owned file checked against SO_PEERCRED.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/logutil/logger.h"
#include "internal/rpcutil/peerverify.h"
#include "internal/rpcutil/publish_linux.h"
#include "internal/rpcutil/signature.h"

namespace ostra::rpcutil {

namespace {

// How long one peer's signature check may take.
constexpr auto kVerifyDeadline = std::chrono::seconds(5);

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// stillRunning reports whether the process behind the pidfd has not exited
// (so its pid cannot have been reused); true when there is no pidfd.
bool stillRunning(int pidfd) {
  if (pidfd < 0) return true;
  // Signal 0 only checks; EPERM (a process of another user) still means it runs.
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

// checkFile runs both stages of the signature check and words the outcome as verifyPeer does.
Error checkFile(int fd, const std::string& path) {
  // No clean-up at exit: a check still running in another task when the
  // process ends must not find the library torn down under it.
  static const bool inited = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)inited;
  SignatureSettings settings = BuildSignatureSettings();
  SignatureCheck c = CheckExecutableSignature(fd, path, settings, std::chrono::steady_clock::now() + kVerifyDeadline);
  if (c.chain) return Errorf("error verifying executable certificate chain: %v", c.chain);
  if (c.trust) return Errorf("error verifying executable windows verify trust: %v", c.trust);
  logutil::StdLogger()->Printf(
      "Using peer requirements: \"%s\"",
      Sprintf("certificate leaf[subject.CN] = '%s' and certificate root[thumbprint] = '%s'", settings.signer_cn,
              settings.root_thumbprint));
  return Error();
}

// rootOnly checks that a file or directory belongs to root and no one else may write it.
Error rootOnly(const struct stat& st, const std::string& path) {
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errorf("%s is not root's alone", path);
  return Error();
}

}  // namespace

std::string SessionIdOfUid(unsigned uid) { return Sprintf("uid:%d", uid); }

Error verifyOwnProcess() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Errorf("error getting process path: %v", PathErr("open", "/proc/self/exe", errno));
      return;
    }
    FdCloser closer{fd};
    result = checkFile(fd, readLink("/proc/self/exe"));
  });
  return result;
}

Error verifyPeer(const PeerProcess& peer) {
  if (peer.pid == 0) return NewError("cannot verify process with pid 0");
  std::string link = Sprintf("/proc/%d/exe", peer.pid);
  int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Errorf("error getting process path: %v",
                  Errorf("error getting process handle for pid %v: %v", peer.pid, PathErr("open", link, errno)));
  }
  FdCloser closer{fd};
  if (!stillRunning(peer.pidfd)) {
    return Errorf("error getting process path: %v",
                  Errorf("error getting process handle for pid %v: %v", peer.pid, "process has exited"));
  }
  return checkFile(fd, readLink(link));
}

std::string PublishedPathFor(const std::string& socket_path) { return socket_path + ".owner"; }

Error PublishListenerProcess(const std::string& file) {
  std::string exe = readLink("/proc/self/exe");
  if (exe.empty()) return PathErr("readlink", "/proc/self/exe", errno);
  std::string tmp = file + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return PathErr("open", tmp, errno);
  bool ok = WriteAll(fd, Sprintf("%d\n%s\n", ::getpid(), exe)) && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathErr("write", file, e);
  }
  return Error();
}

Error VerifyPublishedListener(const std::string& file, const PeerProcess& peer, const Error& first) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return first;
  std::string dir = DirName(file);
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return PathErr("stat", dir, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", file);
  if (Error e = rootOnly(dst, dir)) return e;
  if (Error e = rootOnly(st, file)) return e;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return PathErr("open", file, errno);
  char buf[PATH_MAX + 32];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return Errorf("%s is empty", file);
  std::string text(buf, static_cast<size_t>(n));
  size_t nl = text.find('\n');
  size_t nl2 = nl == std::string::npos ? nl : text.find('\n', nl + 1);
  if (nl2 == std::string::npos) return Errorf("%s is malformed", file);
  if (text.substr(0, nl) != std::to_string(peer.pid)) {
    return Errorf("%s names pid %s, not the server's pid %d", file, text.substr(0, nl), peer.pid);
  }
  std::string exe = text.substr(nl + 1, nl2 - nl - 1);
  int efd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (efd < 0) return Errorf("error getting process path: %v", PathErr("open", exe, errno));
  FdCloser closer{efd};
  struct stat est {};
  if (::fstat(efd, &est) != 0) return PathErr("stat", exe, errno);
  if (Error e = rootOnly(est, exe)) return e;
  if (!stillRunning(peer.pidfd)) {
    return Errorf("error getting process path: %v",
                  Errorf("error getting process handle for pid %v: %v", peer.pid, "process has exited"));
  }
  return checkFile(efd, exe);
}

}  // namespace ostra::rpcutil
