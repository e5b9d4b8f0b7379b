// Whether a Unicode code point is an upper-case letter, by the operating
// system's character tables.
#pragma once

namespace ostra::broker {

// IsUnicodeUpper reports whether r (a code point at or above 0x80) is an
// upper-case letter.
bool IsUnicodeUpper(char32_t r);

}  // namespace ostra::broker
