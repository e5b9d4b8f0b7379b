// Reason texts of errno values from the C runtime, first letter in lower
// case. The runtime's texts for the errno values the program meets
// ("No such file or directory", "Permission denied", "File exists") are the
// same words as the GNU C library's.
#include <cctype>
#include <cstring>

#include "internal/base/oserror.h"

namespace ostra {

std::string ErrnoText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) buf[0] = '\0';
  std::string text = buf;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace ostra
