// Text and errno lookup for operating-system errors.
#include "internal/base/oserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ostra {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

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
