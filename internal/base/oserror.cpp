// Path errors and errno lookup; the reason texts are in oserror_<os>.cpp.
#include "internal/base/oserror.h"

#include <cerrno>

namespace ostra {

std::string SyscallError::Text() const { return ErrnoText(errnum); }
std::string PathError::Text() const { return op + " " + path + ": " + ErrnoText(errnum); }

Error PathErr(std::string op, std::string path, int err) {
  return MakeError<PathError>(std::move(op), std::move(path), err);
}

int ErrnoOf(const Error& err) {
  if (auto* p = As<PathError>(err)) return p->errnum;
  if (auto* s = As<SyscallError>(err)) return s->errnum;
  return 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace ostra
