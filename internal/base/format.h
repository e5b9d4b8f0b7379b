// Formatting with the verbs the program's messages are written in:
// %s %v %d %x %X %o %b %c %t %q %T %+v %w %f %g %e %%, with flags (+ - # 0
// blank), width and precision. Sprintf renders; Errorf builds an error whose
// "%w" arguments stay testable as causes (Is/As) and whose "%v" arguments are
// only embedded as text.
//
// A user type takes part by providing `std::string String() const` (used by
// %s, %v and %q) and optionally `std::string FormatV(bool plus) const` (used
// by %v and %+v, for records with field names).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "internal/base/error.h"

namespace ostra {

// TypeName returns a readable name of a C++ type, for %T.
std::string TypeName(const std::type_info& type);

// FmtArg is one type-erased argument of Sprintf/Errorf.
struct FmtArg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kCustom };
  Kind kind = Kind::kString;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Error* err = nullptr;
  std::string type_name;
  // For kCustom: renders %s/%v (plus=false) and %+v (plus=true).
  std::function<std::string(bool plus)> custom;
};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept RecordFormatter = requires(const T& v) {
  { v.FormatV(true) } -> std::convertible_to<std::string>;
};

namespace detail {

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<unsigned char>(v);
    a.type_name = "uint8";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = sizeof(D) == 8 ? "int64" : sizeof(D) == 4 ? "int32" : sizeof(D) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
    a.type_name = sizeof(D) == 8 ? "uint64" : sizeof(D) == 4 ? "uint32" : sizeof(D) == 2 ? "uint16" : "uint8";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = TypeName(typeid(D));
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.type_name = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::kError;
    a.err = &v;
    a.type_name = v ? TypeName(typeid(*v.get())) : "<nil>";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kString;
    a.str = std::string_view(v);
    a.type_name = "string";
  } else if constexpr (RecordFormatter<D>) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = [&v](bool plus) { return std::string(v.FormatV(plus)); };
    a.type_name = TypeName(typeid(D));
  } else if constexpr (Stringer<D>) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = [&v](bool) { return std::string(v.String()); };
    a.type_name = TypeName(typeid(D));
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it String() or FormatV(bool)");
  }
  return a;
}

// Render formats with the given arguments; when `wrapped` is not null, the
// errors given to %w are appended to it.
std::string Render(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped);

}  // namespace detail

// Sprintf formats like fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {detail::MakeFmtArg(args)..., FmtArg{}};
  return detail::Render(format, std::span<const FmtArg>(list, sizeof...(Args)), nullptr);
}

// Errorf formats an error; each %w argument (an Error) is kept as a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {detail::MakeFmtArg(args)..., FmtArg{}};
  std::vector<Error> wrapped;
  std::string text = detail::Render(format, std::span<const FmtArg>(list, sizeof...(Args)), &wrapped);
  if (wrapped.empty()) return NewError(std::move(text));
  return WrapErrors(std::move(text), std::move(wrapped));
}

// Quote returns s as a double-quoted literal with Go-style escapes (%q).
std::string Quote(std::string_view s);

}  // namespace ostra
