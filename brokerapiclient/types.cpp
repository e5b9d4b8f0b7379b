// JSON decoding and encoding of the nullable value types.
#include "brokerapiclient/types.h"

#include <nlohmann/json.hpp>

#include "brokerapiclient/encoding.h"
#include "internal/base/format.h"

namespace ostra::brokerapiclient {
namespace {

using nlohmann::json;

// Only the exact bytes null count here; " null" with whitespace is parsed and then fails the type
// check.
bool isNull(std::string_view bytes) { return bytes == "null"; }

// parse reads one JSON value; a syntax error is returned as text.
Result<json> parse(std::string_view bytes) {
  // CheckJSONDepth runs before nlohmann parses, so an over-deep text fails without being parsed.
  if (Error err = CheckJSONDepth(bytes)) return err;
  try {
    return json::parse(bytes);
  } catch (const json::exception& e) {
    return NewError(e.what());
  }
}

// Every value type not named below ends in the default, including all three nlohmann number kinds.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

Error typeError(const json& v, const char* target) {
  std::string what = kindOf(v);
  // Numbers carry their JSON text: 42 decoded into StringType gives "cannot unmarshal number 42
  // into value of type string".
  if (v.is_number()) what = "number " + v.dump();
  return Errorf("json: cannot unmarshal %s into value of type %s", what, target);
}

// Decode runs the common steps: null leaves the field alone; otherwise the
// zero value is stored first and then replaced when decoding succeeds.
template <class T, class Fn>
Error decode(std::optional<T>& value, std::string_view bytes, Fn convert) {
  // null returns before value is touched, so a field that was already set keeps its old value.
  if (isNull(bytes)) return Error();
  // The zero value is stored before parsing, so a syntax or type error still leaves the field set:
  // "42" into StringType ends set to "".
  value = T{};
  auto parsed = parse(bytes);
  if (!parsed) return parsed.error();
  return convert(*parsed, *value);
}

// Indent -1 gives compact output, ensure_ascii false keeps non-ASCII bytes as they are, and
// invalid UTF-8 is replaced instead of throwing.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Error StringType::UnmarshalJSON(std::string_view bytes) {
  return decode(value_, bytes, [](const json& v, std::string& out) -> Error {
    if (!v.is_string()) return typeError(v, "string");
    out = v.get<std::string>();
    return Error();
  });
}

std::string StringType::MarshalJSON() const { return value_ ? dump(json(*value_)) : "null"; }

Error BoolType::UnmarshalJSON(std::string_view bytes) {
  return decode(value_, bytes, [](const json& v, bool& out) -> Error {
    if (!v.is_boolean()) return typeError(v, "bool");
    out = v.get<bool>();
    return Error();
  });
}

std::string BoolType::MarshalJSON() const { return value_ ? (*value_ ? "true" : "false") : "null"; }

Error IntType::UnmarshalJSON(std::string_view bytes) {
  return decode(value_, bytes, [](const json& v, int64_t& out) -> Error {
    // nlohmann stores non-negative integers as unsigned, so this branch takes only negative ones;
    // -9223372036854775808 lands here.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return Error();
    }
    // Unsigned values up to INT64_MAX pass; 9223372036854775808 is one more and is refused, and a
    // fraction such as 1.5 is a float that reaches typeError.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = int64_t(v.get<uint64_t>());
      return Error();
    }
    return typeError(v, "int64");
  });
}

std::string IntType::MarshalJSON() const { return value_ ? std::to_string(*value_) : "null"; }

Error ArrayType::UnmarshalJSON(std::string_view bytes) {
  // Only an empty array decodes; the result stays the empty vector that decode stored.
  return decode(value_, bytes, [](const json& v, std::vector<StdapiFieldPtr>&) -> Error {
    if (!v.is_array()) return typeError(v, "[]StdapiField");
    // Elements are abstract fields: there is no type to decode them into.
    if (!v.empty()) return typeError(v[0], "StdapiField");
    return Error();
  });
}

std::string ArrayType::MarshalJSON() const {
  // An empty list is written as null, the same as an unset one.
  if (!value_ || value_->empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < value_->size(); i++) {
    if (i > 0) out += ',';
    const auto& e = (*value_)[i];
    out += e ? e->MarshalJSON() : "null";
  }
  return out + "]";
}

Error ArrayType::Validate() const {
  if (!value_) return Error();
  for (size_t i = 0; i < value_->size(); i++) {
    const auto& e = (*value_)[i];
    // Null elements are skipped instead of failing validation.
    if (!e) continue;
    // The index is zero-based: a failure in the second element reads "index 1".
    if (Error err = e->Validate()) return Errorf("Validation failed for index %d, error %v", i, err);
  }
  return Error();
}

std::string ArrayType::String() const {
  std::string out = "[";
  // When unset, GetValue gives an empty static vector, so the result is "[]".
  const auto& list = GetValue();
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ' ';
    out += list[i] ? list[i]->MarshalJSON() : "<nil>";
  }
  return out + "]";
}

}  // namespace ostra::brokerapiclient
