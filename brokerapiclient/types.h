// The nullable JSON value types of the broker API: each holds nothing or one
// value, so that a key sent as null (or not sent) is told apart from a key
// holding the zero value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostra::brokerapiclient {

// StdapiField is implemented by every value type and every model.
class StdapiField {
 public:
  virtual ~StdapiField() = default;
  // IsSet reports whether a value is held.
  virtual bool IsSet() const = 0;
  // UnmarshalJSON decodes one JSON value; the text null leaves the field unset.
  virtual Error UnmarshalJSON(std::string_view bytes) = 0;
  // Validate checks the held value against the field's rules.
  virtual Error Validate() const = 0;
  // MarshalJSON returns the field as JSON text (null when unset).
  virtual std::string MarshalJSON() const = 0;
};
using StdapiFieldPtr = std::shared_ptr<StdapiField>;

// ValueType is the common part of the four value types: nothing or one T.
template <class T>
class ValueType : public StdapiField {
 public:
  ValueType() = default;
  explicit ValueType(T v) : value_(std::move(v)) {}

  bool IsSet() const override { return value_.has_value(); }
  Error Validate() const override { return Error(); }
  // GetValue returns the held value, or T's zero value when unset.
  const T& GetValue() const {
    static const T kZero{};
    return value_ ? *value_ : kZero;
  }
  // Set stores v; Clear drops the held value.
  void Set(T v) { value_ = std::move(v); }
  void Clear() { value_.reset(); }

 protected:
  std::optional<T> value_;
};

class StringType final : public ValueType<std::string> {
 public:
  using ValueType::ValueType;
  Error UnmarshalJSON(std::string_view bytes) override;
  std::string MarshalJSON() const override;
  // String returns the held text, or "" when unset.
  std::string String() const { return GetValue(); }
};

class BoolType final : public ValueType<bool> {
 public:
  using ValueType::ValueType;
  Error UnmarshalJSON(std::string_view bytes) override;
  std::string MarshalJSON() const override;
  // String returns "true" or "false" ("false" when unset).
  std::string String() const { return GetValue() ? "true" : "false"; }
};

class IntType final : public ValueType<int64_t> {
 public:
  using ValueType::ValueType;
  Error UnmarshalJSON(std::string_view bytes) override;
  std::string MarshalJSON() const override;
  // String returns the decimal value ("0" when unset).
  std::string String() const { return std::to_string(GetValue()); }
};

// ArrayType holds a list of fields (in this system: the tokens of a route
// request). It is only ever encoded; decoding a non-empty list fails.
class ArrayType final : public ValueType<std::vector<StdapiFieldPtr>> {
 public:
  using ValueType::ValueType;
  Error UnmarshalJSON(std::string_view bytes) override;
  // MarshalJSON writes the elements, or null when unset or empty.
  std::string MarshalJSON() const override;
  // Validate validates each element in order and reports the first failure
  // as "Validation failed for index %d, error %v".
  Error Validate() const override;
  // String returns the elements' JSON forms in brackets, blank-separated.
  std::string String() const;
};

}  // namespace ostra::brokerapiclient
