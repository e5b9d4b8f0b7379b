// Upper-case letters on Windows: GetStringTypeW's C1_UPPER class. Its
// tables describe UTF-16 code units, so a code point beyond the Basic
// Multilingual Plane is never counted as upper-case here.
#include "internal/broker/unicode_upper.h"

#include <windows.h>

namespace ostra::broker {

bool IsUnicodeUpper(char32_t r) {
  if (r > 0xFFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  const wchar_t unit = wchar_t(r);
  WORD type = 0;
  return GetStringTypeW(CT_CTYPE1, &unit, 1, &type) && (type & C1_UPPER) != 0;
}

}  // namespace ostra::broker
