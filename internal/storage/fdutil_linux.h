// Descriptor helpers of the Linux layers: a scoped descriptor and EINTR-safe
// read and write loops.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::storage {

// ScopedFd closes a file descriptor on every way out of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ReadAll reads fd to its end; errors name path ("read <path>: <reason>").
Result<std::string> ReadAll(int fd, const std::string& path);
// WriteAll writes all of data to fd; errors name path.
Error WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace ostra::storage
