// Upper-case letters on Linux: the C library's UTF-8 locale tables.
#include "internal/broker/unicode_upper.h"

#include <locale.h>
#include <wctype.h>

namespace ostra::broker {

bool IsUnicodeUpper(char32_t r) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return utf8 != locale_t(0) && iswupper_l(wint_t(r), utf8);
}

}  // namespace ostra::broker
