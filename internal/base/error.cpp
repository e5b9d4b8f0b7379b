// Leaf and wrapping error types and the chain walk behind Is.
#include "internal/base/error.h"

namespace ostra {
namespace {

// Leaf error holding only its text; it keeps the base Causes, which is empty, and the base
// Matches, which answers false.
class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Text is the whole message given by the caller and is not built from the causes; causes_ keeps
// the wrapped errors in their given order.
class WrappingError final : public ErrorImpl {
 public:
  WrappingError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Depth-first search: handle identity first, then the type's own Matches, then each cause in
// order; past depth 100 it answers false, which bounds how deep a chain is searched.
bool IsImpl(const Error& err, const Error& target, int depth) {
  if (!err || depth > 100) return false;
  if (err == target) return true;
  if (err.get()->Matches(target)) return true;
  for (const Error& c : err.get()->Causes()) {
    if (IsImpl(c, target, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::vector<Error> ErrorImpl::Causes() const { return {}; }
bool ErrorImpl::Matches(const Error&) const { return false; }

// Only the first cause comes back, so an error with several causes shows just one here, while Is
// and As still visit all of them.
Error Error::Unwrap() const {
  if (!impl_) return {};
  auto causes = impl_->Causes();
  return causes.empty() ? Error() : causes.front();
}

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error WrapError(std::string text, Error cause) {
  std::vector<Error> causes;
  // An empty cause is left out, so the result is a wrapper with no causes and Unwrap on it gives
  // the empty error.
  if (cause) causes.push_back(std::move(cause));
  return MakeError<WrappingError>(std::move(text), std::move(causes));
}

Error WrapErrors(std::string text, std::vector<Error> causes) {
  // Empty handles are dropped, so a cause list never holds a no-error value for Is or As to walk
  // into.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return MakeError<WrappingError>(std::move(text), std::move(causes));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, so Is(e, Error()) tells whether e holds no error at
  // all.
  if (!target) return !err;
  return IsImpl(err, target, 0);
}

}  // namespace ostra
