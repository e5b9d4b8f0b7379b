// Loopback TCP targets and stream helpers for relay tests and benchmarks.
#include "tools/devrelay/targets.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/task.h"
#include "tools/devrelay/net.h"

namespace ostra::devrelay::testing {

// Sha256 keeps an OpenSSL digest context behind an untyped pointer; the constructor starts a
// SHA-256 digest that each Update call extends.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }
// Hex finalizes a copy of the context, so the running digest stays open and Hex can be called
// again after more Update calls; each byte becomes two lowercase digits, high nibble first (0xa5
// gives "a5").
std::string Sha256::Hex() {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

// xorshift64*: fast, and plenty for test data.
uint64_t NextWord(uint64_t& s) {
  // A zero state stays zero through every shift, so every word it yields is zero.
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1Dull;
}

}  // namespace

// Fill continues one stream across calls: left_ counts the bytes of word_ not yet handed out, so
// Fill(3) then Fill(5) yields the same eight bytes as a single Fill(8).
void RandomStream::Fill(uint8_t* out, size_t n) {
  // Each word gives its bytes lowest first: the rest of the last word, whole
  // words, then the start of a new one.
  size_t i = 0;
  for (; i < n && left_ > 0; i++, left_--) {
    out[i] = static_cast<uint8_t>(word_);
    word_ >>= 8;
  }
  // The state stays in a local: stores through `out` could alias a member.
  uint64_t s = s_;
  for (; n - i >= 8; i += 8) {
    // htole64 makes the memcpy store the lowest byte first on any host, matching the byte-by-byte
    // loops before and after it.
    const uint64_t w = htole64(NextWord(s));  // lowest byte first, stored as one word
    std::memcpy(out + i, &w, 8);
  }
  if (i < n) {
    word_ = NextWord(s);
    left_ = 8;
    for (; i < n; i++, left_--) {
      out[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
    }
  }
  s_ = s;
}

// WriteAllFd keeps writing until all n bytes are out, retrying on EINTR; any other failure, or a
// write that accepts zero bytes, ends it with an error.
Error WriteAllFd(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send() keeps a closed peer from raising SIGPIPE; a pipe takes write().
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return PathErr("write", "descriptor", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// ReadExactFd returns false on end of stream or a read error before n bytes arrive; bytes read by
// then stay in out.
bool ReadExactFd(int fd, void* out, size_t n) {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ReadAllFd reads until end of stream and returns the byte count, hashing each chunk first when
// hash is set; a total past limit fails after that chunk was already hashed.
Result<uint64_t> ReadAllFd(int fd, Sha256* hash, uint64_t limit) {
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErr("read", "socket", errno);
    if (n == 0) return total;
    if (hash) hash->Update(buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    if (total > limit) return Errorf("stream longer than %d bytes", limit);
  }
}

namespace {

// Most significant byte first: 00 00 00 00 00 00 01 00 gives 256.
uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void Echo(int fd) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || WriteAllFd(fd, buf.data(), static_cast<size_t>(n))) break;
  }
}

// Sink answers only after the client half-closes: 32 digest bytes, then the byte count as 8
// big-endian bytes, 40 bytes in all.
void Sink(int fd) {
  Sha256 hash;
  auto count = ReadAllFd(fd, &hash, UINT64_MAX);
  if (!count) return;
  std::string hex = hash.Hex();
  uint8_t answer[40];
  // Turns each pair of hex digits back into one raw digest byte.
  for (int i = 0; i < 32; i++) answer[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 8; i++) answer[32 + i] = static_cast<uint8_t>(*count >> (8 * (7 - i)));
  (void)WriteAllFd(fd, answer, sizeof answer);
}

// CountingSink answers with the byte count alone, as 8 big-endian bytes.
void CountingSink(int fd) {
  auto count = ReadAllFd(fd, nullptr, UINT64_MAX);
  if (!count) return;
  uint8_t answer[8];
  for (int i = 0; i < 8; i++) answer[i] = static_cast<uint8_t>(*count >> (8 * (7 - i)));
  (void)WriteAllFd(fd, answer, sizeof answer);
}

// Source reads 16 bytes, a big-endian length and then a big-endian seed, writes that many
// RandomStream bytes, half-closes and drains until the client closes.
void Source(int fd) {
  uint8_t params[16];
  if (!ReadExactFd(fd, params, sizeof params)) return;
  uint64_t left = BigEndian64(params);
  RandomStream random(BigEndian64(params + 8));
  std::vector<uint8_t> buf(256 * 1024);
  while (left > 0) {
    // Chunks of at most 256 KiB: a length of 600 KiB goes out as 256, 256 and 88 KiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    random.Fill(buf.data(), n);
    if (WriteAllFd(fd, buf.data(), n)) return;
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  (void)ReadAllFd(fd, nullptr, UINT64_MAX);
}

}  // namespace

// Port 0 lets the kernel choose a free loopback port, which getsockname reads back into port_.
Result<std::unique_ptr<TargetServer>> TargetServer::Start() {
  std::unique_ptr<TargetServer> t(new TargetServer);
  t->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(t->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(t->listen_fd_, 4096) != 0 ||
      getsockname(t->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return PathErr("listen", "127.0.0.1:0", errno);
  }
  t->port_ = ntohs(addr.sin_port);
  // The thread holds a raw pointer; the destructor's Stop joins it before the object goes away.
  t->accept_thread_ = std::thread([tp = t.get()] { tp->acceptLoop(); });
  return t;
}

TargetServer::~TargetServer() { Stop(); }

// The exchange makes Stop run once. The accept thread is joined before the sweep so no descriptor
// joins open_ afterwards; the shutdowns wake any serve blocked in read.
void TargetServer::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  // Each serve erases its descriptor and notifies served_, so this wait ends only after every
  // connection is closed.
  served_.wait(lock, [this] { return open_.empty(); });
  lock.unlock();
  ::close(listen_fd_);
}

void TargetServer::acceptLoop() {
  SpareDescriptor spare;  // out of descriptors, queued connections are refused, not spun on
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms timeout lets the loop notice stopping_ when no connection arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    bool refused = false;
    int fd = spare.Accept(listen_fd_, &refused);
    if (fd < 0) {
      // Without a spare-descriptor refusal, a full descriptor table would keep poll ready; the
      // sleep keeps the loop from spinning.
      if (!refused && (errno == EMFILE || errno == ENFILE)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    accepted_++;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under mu_ so a connection accepted while Stop starts is closed here, not added to
    // open_.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    // A waiting thread of the shared pool serves it: a benchmark's thousands
    // of short connections neither start a thread each nor leave one behind.
    if (Error err = Go([this, fd] { serve(fd); })) {
      // Out of threads: refuse this connection, keep serving the others.
      open_.erase(fd);
      ::close(fd);
    }
  }
}

// The first byte picks the role: E echo, S hashing sink, C counting sink, D source.
void TargetServer::serve(int fd) {
  char command = 0;
  if (ReadExactFd(fd, &command, 1)) {
    switch (command) {
      case 'E': Echo(fd); break;
      case 'S': Sink(fd); break;
      case 'C': CountingSink(fd); break;
      case 'D': Source(fd); break;
      // Any other command byte is drained until the peer closes.
      default: (void)ReadAllFd(fd, nullptr, UINT64_MAX); break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Closing under mu_ keeps Stop's shutdown sweep from reaching a descriptor number that is
  // already closed and possibly reused.
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
  served_.notify_all();
}

}  // namespace ostra::devrelay::testing
