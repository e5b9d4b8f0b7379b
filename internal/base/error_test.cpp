// Wrapping keeps causes findable by identity (Is) and by type (As); %v does not.
#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace ostra {
namespace {

// Custom error type with a public code field, used to show As finding a type beneath layers of
// wrapping.
class HTTPStatusError final : public ErrorImpl {
 public:
  explicit HTTPStatusError(int code) : code(code) {}
  std::string Text() const override { return Sprintf("status %d", code); }
  int code;
};

// Compared by handle identity: another NewError with the same text is a different object and does
// not match.
const Error ErrSentinel = NewError("sentinel");

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "<nil>");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, ErrSentinel));
  EXPECT_EQ(As<HTTPStatusError>(e), nullptr);
}

TEST(Error, WrapWithWKeepsCauseThroughSeveralLayers) {
  Error inner = MakeError<HTTPStatusError>(403);
  // Each %w keeps its argument findable and prints its text, so outer's chain runs outer, then
  // mid, then inner.
  Error mid = Errorf("dial: %w", inner);
  Error outer = Errorf("session %s: %w", "abc", mid);
  EXPECT_EQ(outer.Text(), "session abc: dial: status 403");
  ASSERT_NE(As<HTTPStatusError>(outer), nullptr);
  EXPECT_EQ(As<HTTPStatusError>(outer)->code, 403);
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, mid));
  // Unwrap yields only the direct cause, mid, not the innermost error.
  EXPECT_EQ(outer.Unwrap(), mid);
}

TEST(Error, EmbeddingWithVLosesTheCause) {
  // %v prints the error's text but keeps no cause, so Unwrap is empty and Is fails.
  Error e = Errorf("failed: %v", ErrSentinel);
  EXPECT_EQ(e.Text(), "failed: sentinel");
  EXPECT_FALSE(Is(e, ErrSentinel));
  EXPECT_FALSE(e.Unwrap());
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = NewError("sentinel");
  EXPECT_FALSE(Is(same_text, ErrSentinel));
  EXPECT_TRUE(Is(Errorf("%w", ErrSentinel), ErrSentinel));
}

TEST(Error, SeveralWrappedCausesAreAllFound) {
  Error a = NewError("a");
  Error b = MakeError<HTTPStatusError>(525);
  // With two %w verbs both arguments stay findable; As returns the status 525 error even though it
  // comes second.
  Error both = Errorf("%w: %w", a, b);
  EXPECT_EQ(both.Text(), "a: status 525");
  EXPECT_TRUE(Is(both, a));
  ASSERT_NE(As<HTTPStatusError>(both), nullptr);
  EXPECT_EQ(As<HTTPStatusError>(both)->code, 525);
}

class AlwaysMatches final : public ErrorImpl {
 public:
  std::string Text() const override { return "x"; }
  // Matches lets this type claim equality with ErrSentinel although it is a different object; Is
  // asks it once the identity test has failed.
  bool Matches(const Error& target) const override { return target == ErrSentinel; }
};

TEST(Error, TypesMayDeclareCustomEquality) {
  EXPECT_TRUE(Is(Errorf("w: %w", MakeError<AlwaysMatches>()), ErrSentinel));
}

TEST(Result, HoldsValueOrError) {
  // The implicit constructors let a plain value or an Error be assigned directly; ok() tells which
  // of the two was stored.
  Result<int> ok = 5;
  Result<int> bad = NewError("no");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace ostra
