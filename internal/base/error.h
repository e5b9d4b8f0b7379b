// Error values: fixed texts, wrapping with a kept cause, and type/identity
// tests (the equivalents of errors.Is and errors.As).
//
// An Error is a cheap, copyable handle; the empty handle means "no error".
// Sentinel errors are compared by identity (the handle's target), error types
// by dynamic type. Errorf (format.h) builds wrapping errors from "%w".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostra {

class Error;

// ErrorImpl is the base of every concrete error type.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // Text returns the error's message.
  virtual std::string Text() const = 0;
  // Causes returns the wrapped errors (empty for a leaf).
  virtual std::vector<Error> Causes() const;
  // Matches lets a type declare itself equal to a target (custom errors.Is).
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Text returns the message, or "<nil>" for the empty error.
  std::string Text() const { return impl_ ? impl_->Text() : "<nil>"; }
  const ErrorImpl* get() const { return impl_.get(); }
  // Unwrap returns the first wrapped cause, or the empty error.
  Error Unwrap() const;

  // Identity comparison: true when both refer to the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Make creates an error of type T (derived from ErrorImpl).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// NewError returns a leaf error with a fixed text (errors.New).
Error NewError(std::string text);

// WrapError returns an error with the given text that keeps `cause` testable.
Error WrapError(std::string text, Error cause);

// WrapErrors keeps several causes (a format with more than one %w).
Error WrapErrors(std::string text, std::vector<Error> causes);

// Is reports whether err or any error in its chain is target (errors.Is).
bool Is(const Error& err, const Error& target);

namespace detail {
template <class T>
const T* AsImpl(const Error& err, int depth) {
  if (!err || depth > 100) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.get())) return p;
  for (const Error& c : err.get()->Causes()) {
    if (auto* p = AsImpl<T>(c, depth + 1)) return p;
  }
  return nullptr;
}
}  // namespace detail

// As finds the first error in err's chain of type T (errors.As); nullptr if none.
// The returned pointer lives as long as `err` does.
template <class T>
const T* As(const Error& err) {
  return detail::AsImpl<T>(err, 0);
}

// Result holds either a value or an error, for operations that return both
// in the (value, error) style.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)), ok_(true) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)), ok_(false) {}   // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error err_;
  bool ok_;
};

}  // namespace ostra
