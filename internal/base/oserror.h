// Operating-system errors in the program's text form: "op path: reason",
// with the reason in lower case ("no such file or directory"), keeping the
// errno testable (IsNotExist, ErrnoOf).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace ostra {

class SyscallError final : public ErrorImpl {
 public:
  explicit SyscallError(int err) : errnum(err) {}
  std::string Text() const override;
  int errnum;
};

class PathError final : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, int err) : op(std::move(op)), path(std::move(path)), errnum(err) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {MakeError<SyscallError>(errnum)}; }
  std::string op, path;
  int errnum;
};

// ErrnoText returns the reason text for an errno value.
std::string ErrnoText(int err);
// PathErr makes "op path: reason" from an errno value.
Error PathErr(std::string op, std::string path, int err);
// ErrnoOf returns the errno carried in err's chain, or 0.
int ErrnoOf(const Error& err);
// IsNotExist reports whether err's chain carries ENOENT.
bool IsNotExist(const Error& err);

}  // namespace ostra
