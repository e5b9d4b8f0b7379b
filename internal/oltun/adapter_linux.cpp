// The TUN interface and the `ip` commands (see adapter_linux.h).
#include "internal/oltun/adapter_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"

// The child started by posix_spawn in runOnce receives this process's environment through this
// pointer.
extern char** environ;

namespace ostra::oltun {

namespace {
// The virtio-net header that starts every read and write of an adapter with
// IFF_VNET_HDR, in the host's byte order (linux/virtio_net.h declares it in a
// form C++ cannot include).
struct virtio_net_hdr {
  // Each field is copied one for one to and from the Offload field of the same meaning in
  // readPacket and Write; the kernel reads and writes these bytes directly.
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10, "the adapter's per-packet header is the 10-byte virtio-net header");
}  // namespace

// The name must fit in ifr_name with its terminating zero, so with the usual IFNAMSIZ of 16 a
// 15-character name passes and a 16-character one is refused.
Result<std::unique_ptr<TunDevice>> TunDevice::Create(const std::string& name, bool offloads) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Errorf("invalid interface name %q", name);
  // Non-blocking, so a read with nothing waiting fails with EAGAIN instead of blocking; Read
  // depends on this to wait in poll on both this descriptor and the eventfd.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("open /dev/net/tun: %s", ErrnoText(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  // ifr was zero-filled and the name is shorter than IFNAMSIZ, so the copied name always ends in a
  // zero byte.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("TUNSETIFF %s: %s", name, ErrnoText(e));
  }
  unsigned offered = 0;
  if (offloads) {
    // Checksum and TCP segmentation offload: the kernel hands over whole
    // large TCP packets with the checksum left to complete, and takes them
    // back the same way, so one read, rewrite and write moves up to 64 KiB
    // instead of one MTU. Without them (an older kernel) every packet still
    // carries the header, with nothing offloaded.
    int size = sizeof(virtio_net_hdr);
    // Both calls must succeed for offloading to count; if either fails, offered stays 0, yet
    // vnetHeader_ is still true because IFF_VNET_HDR was requested, so every packet keeps its
    // header.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0 && ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0) {
      offered = TUN_F_CSUM | TUN_F_TSO4;
    }
  }
  // The eventfd is non-blocking so that Interrupt's write never stalls the calling thread.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("eventfd: %s", ErrnoText(e));
  }
  // TUNSETIFF writes the kernel's name for the interface back into ifr_name; the forced zero keeps
  // the string from running past the array.
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  return std::unique_ptr<TunDevice>(new TunDevice(fd, wake, ifr.ifr_name, offloads, offered != 0));
}

// The tun descriptor is closed through Close, which may already have run; the eventfd is closed
// only here, so Interrupt still works after Close.
TunDevice::~TunDevice() {
  Close();
  ::close(wake_);
}

void TunDevice::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
// A sentinel matched with Is, so Read can tell an empty queue apart from a real read failure.
const Error errNoPacketYet = NewError("no packet waiting");
}  // namespace

// A zero count with no error means the read ended because of Interrupt, not because a packet
// arrived.
Result<size_t> TunDevice::Read(std::span<uint8_t> into, Offload* off) {
  for (;;) {
    if (interrupted_.load()) return size_t{0};
    // Under load a packet is nearly always waiting: read first, and wait in
    // poll only when there is none.
    auto n = readPacket(into, off);
    if (n.ok() || !Is(n.error(), errNoPacketYet)) return n;
    // Waits with no timeout until a packet is readable on the device or Interrupt signals the
    // eventfd.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      // EINTR is wrapped with %w in ErrTransientRead, so a caller can match it and retry the read.
      if (errno == EINTR) return Errorf("poll %s: %w", name_, ErrTransientRead);
      return Errorf("poll %s: %s", name_, ErrnoText(errno));
    }
    // A signalled eventfd ends the read with zero bytes, even when a packet is also waiting.
    if (fds[1].revents != 0) return size_t{0};
  }
}

Result<size_t> TunDevice::readPacket(std::span<uint8_t> into, Offload* off) {
  virtio_net_hdr h{};
  iovec iov[2] = {{&h, sizeof h}, {into.data(), into.size()}};
  // Without the header the vector starts at the payload entry, so the whole read lands in `into`.
  const int first = vnetHeader_ ? 0 : 1;
  ssize_t n = ::readv(fd_, iov + first, 2 - first);
  if (n < 0) {
    if (errno == EAGAIN) return errNoPacketYet;
    if (errno == EINTR) return Errorf("read %s: %w", name_, ErrTransientRead);
    return Errorf("read %s: %s", name_, ErrnoText(errno));
  }
  if (n == 0) return NewError("No packets read.");
  *off = Offload{};
  if (!vnetHeader_) return static_cast<size_t>(n);
  // n includes the 10 header bytes: a read of 1510 bytes returns a 1500-byte packet.
  if (static_cast<size_t>(n) < sizeof h) return Errorf("read %s: %d bytes, shorter than the packet header", name_, n);
  off->flags = h.flags;
  off->gsoType = h.gso_type;
  off->hdrLen = h.hdr_len;
  off->gsoSize = h.gso_size;
  off->csumStart = h.csum_start;
  off->csumOffset = h.csum_offset;
  return static_cast<size_t>(n) - sizeof h;
}

Error TunDevice::Write(std::span<const uint8_t> packet, const Offload& off) {
  virtio_net_hdr h{};
  h.flags = off.flags;
  h.gso_type = off.gsoType;
  h.hdr_len = off.hdrLen;
  h.gso_size = off.gsoSize;
  h.csum_start = off.csumStart;
  h.csum_offset = off.csumOffset;
  iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  // The header is filled in either way, but it is sent only when the device was opened with
  // IFF_VNET_HDR.
  const int first = vnetHeader_ ? 0 : 1;
  ssize_t n = ::writev(fd_, iov + first, 2 - first);
  if (n < 0) return Errorf("write %s: %s", name_, ErrnoText(errno));
  return {};
}

// The flag is set before the eventfd is signalled, so a reader woken by the signal, or entering
// Read later, sees it at the top of the loop.
void TunDevice::Interrupt() {
  interrupted_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

namespace {

std::string findProgram(const std::string& program) {
  // A name containing a slash is used as given; an empty result makes RunCommand report that the
  // executable was not found.
  if (program.find('/') != std::string::npos) return program;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// runOnce runs the program and collects standard output and error together.
Error runOnce(const std::string& path, const std::vector<std::string>& args, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", ErrnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 gives the child plain descriptors 1 and 2 without close-on-exec, so both outputs share
  // the pipe while the originals close at exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Errorf("fork/exec %s: %s", path, ErrnoText(rc));
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Output is kept only while under 64 KiB, but reading goes on so the child never blocks on a
      // full pipe.
      if (output->size() < 64 * 1024) output->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  // waitpid is retried after a signal so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Errorf("exit status %d", WEXITSTATUS(status));
  return Errorf("signal: %d", WTERMSIG(status));
}

// Drops leading and trailing line breaks and every carriage return, then indents the remaining
// lines to match the log line: "a\r\nb\n" becomes "a\n  > b".
std::string trimLines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
  s.erase(0, i);
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    out += c == '\n' ? std::string("\n  > ") : std::string(1, c);
  }
  return out;
}

}  // namespace

Error RunCommand(const std::string& program, const std::vector<std::string>& args, int attempts, Duration pause,
                 Clock& clock) {
  std::string path = findProgram(program);
  std::string joined = "[";
  // The arguments {"link","set"} print as "[link set]".
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  joined += "]";
  Error last;
  for (int i = 0; i < attempts; ++i) {
    std::string output;
    last = path.empty() ? Errorf("exec: %q: executable file not found", program) : runOnce(path, args, &output);
    if (!last) return {};
    logutil::StdLogger()->Printf("command %s %v failed: %v\n  > %s", program, joined, last, trimLines(output));
    // The pause follows every failure, including the last, so three failures with a 5 s pause take
    // at least 15 s.
    clock.Sleep(pause);
  }
  return last;
}

Error SetupInterface(const std::string& name, const std::string& address, int prefix, int mtu, Duration pause) {
  // The commands run in this order, and the first one that still fails after three attempts stops
  // the rest.
  const std::vector<std::vector<std::string>> commands = {
      {"addr", "replace", Sprintf("%s/%d", address, prefix), "dev", name},
      {"link", "set", "dev", name, "mtu", std::to_string(mtu)},
      {"link", "set", "dev", name, "up"},
  };
  for (const auto& args : commands) {
    if (Error err = RunCommand("ip", args, 3, pause)) return err;
  }
  return {};
}

bool InterfaceExists(const std::string& name) {
  struct stat st {};
  // A name with a slash is refused so the path stays inside /sys/class/net.
  return name.find('/') == std::string::npos && ::stat(("/sys/class/net/" + name).c_str(), &st) == 0;
}

Error RemoveInterface(const std::string& name) {
  // An interface that is already gone counts as removed.
  if (!InterfaceExists(name)) return {};
  return RunCommand("ip", {"link", "delete", "dev", name}, 1, Duration::zero());
}

}  // namespace ostra::oltun
