// The encodings the data store needs without the broker packages: the
// file-name form of keys (URL-safe Base64 without padding) and the nesting
// limit of stored JSON, checked before a record is parsed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::storage {

// kMaxRecordDepth is the deepest nesting of arrays and objects accepted in
// a record file.
inline constexpr size_t kMaxRecordDepth = 1000;

// Base64URL returns the URL-safe Base64 form of data, without padding.
std::string Base64URL(std::string_view data);

// CheckRecordDepth fails with "exceeded max depth" when arrays and objects
// in text nest deeper than kMaxRecordDepth; brackets inside strings do not
// count. It runs before the parse, which it protects.
Error CheckRecordDepth(std::string_view text);

}  // namespace ostra::storage
