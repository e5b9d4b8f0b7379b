// Loopback TCP targets for relay tests and benchmarks, and stream helpers.
//
// TargetServer reads one command byte from each connection it accepts:
//   'E'  echo every following byte; at end of input, end the stream.
//   'S'  sink: read to end of input, then answer the SHA-256 (32 bytes) and
//        the count (8 bytes, big-endian) of what it read, and end the stream.
//   'C'  counting sink: read to end of input, then answer the count (8 bytes,
//        big-endian) of what it read, and end the stream. For benchmarks: no
//        hash on the measured path (SHA-256 runs at about 200 MB/s on a CPU
//        without SHA instructions, slower than the tunnels it would measure).
//   'D'  source: an 8-byte big-endian count n and an 8-byte seed follow; send
//        n pseudo-random bytes (RandomStream of that seed), end the stream, and
//        discard anything received.
//   'I'  idle: hold the connection open, discarding input, until it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace ostra::devrelay::testing {

// Sha256 hashes a stream incrementally.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void Update(const void* data, size_t n);
  // Hex returns the digest of everything so far, in lower-case hex.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// RandomStream yields a reproducible pseudo-random byte stream from a seed.
class RandomStream {
 public:
  explicit RandomStream(uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  // Fill writes the next n bytes of the stream.
  void Fill(uint8_t* out, size_t n);

 private:
  uint64_t s_;
  uint64_t word_ = 0;
  int left_ = 0;  // bytes of word_ not yet used
};

class TargetServer {
 public:
  // Start listens on 127.0.0.1 with a free port.
  static Result<std::unique_ptr<TargetServer>> Start();
  ~TargetServer();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections returns how many connections were accepted.
  uint64_t Connections() const { return accepted_.load(); }
  // Stop closes the listener and every connection and waits for their tasks.
  void Stop();

 private:
  TargetServer() = default;
  void acceptLoop();
  void serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;                   // guards open_
  std::condition_variable served_;  // signalled when a connection's task ends
  std::set<int> open_;              // connections being served (until their task ends)
};

// WriteAllFd writes every byte to a blocking descriptor.
Error WriteAllFd(int fd, const void* data, size_t n);
// ReadExactFd reads exactly n bytes from a blocking descriptor; false on end or error.
bool ReadExactFd(int fd, void* out, size_t n);
// ReadAllFd reads a blocking descriptor to end of input, hashing what it reads;
// returns the count. `limit` guards against a runaway stream.
Result<uint64_t> ReadAllFd(int fd, Sha256* hash, uint64_t limit);

}  // namespace ostra::devrelay::testing
