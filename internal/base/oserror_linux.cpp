// Reason texts of errno values from the C library, first letter in lower case.
#include <cctype>
#include <cstring>

#include "internal/base/oserror.h"

namespace ostra {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace ostra
