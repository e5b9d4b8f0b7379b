// Decoding and encoding of the nullable value types.
#include "brokerapiclient/types.h"

#include <gtest/gtest.h>

#include "brokerapiclient/models.h"

namespace ostra::brokerapiclient {
namespace {

// Each case decodes into a fresh value and checks three things afterwards: whether it ended set,
// whether an error came back, and its String() text.
TEST(ValueTypes, UnmarshalKeepsZeroValueOnTypeErrors) {
  struct Case {
    const char* json;
    bool want_set;
    bool want_err;
    std::string want_text;  // String() afterwards
  };
  // "42" shows the zero-value rule: decode stores "" before the type check fails, so the field is
  // set yet empty.
  const Case string_cases[] = {
      {"null", false, false, ""},
      {"\"abc\"", true, false, "abc"},
      {"42", true, true, ""},  // set to the zero value, with the type error
      {"\"\"", true, false, ""},
  };
  for (const auto& c : string_cases) {
    StringType s;
    Error err = s.UnmarshalJSON(c.json);
    EXPECT_EQ(s.IsSet(), c.want_set) << c.json;
    EXPECT_EQ(bool(err), c.want_err) << c.json;
    EXPECT_EQ(s.String(), c.want_text) << c.json;
  }
  // The two large numbers sit at the signed edge: INT64_MIN passes, INT64_MAX+1 is parsed as
  // unsigned and refused; a fraction or a quoted digit is not coerced.
  const Case int_cases[] = {
      {"null", false, false, "0"},
      {"-9223372036854775808", true, false, "-9223372036854775808"},
      {"9223372036854775808", true, true, "0"},
      {"1.5", true, true, "0"},
      {"\"7\"", true, true, "0"},
  };
  for (const auto& c : int_cases) {
    IntType v;
    Error err = v.UnmarshalJSON(c.json);
    EXPECT_EQ(v.IsSet(), c.want_set) << c.json;
    EXPECT_EQ(bool(err), c.want_err) << c.json;
    EXPECT_EQ(v.String(), c.want_text) << c.json;
  }
  // 1 is a number, not a bool, so it fails and String() stays "false".
  const Case bool_cases[] = {
      {"null", false, false, "false"},
      {"true", true, false, "true"},
      {"1", true, true, "false"},
  };
  for (const auto& c : bool_cases) {
    BoolType v;
    Error err = v.UnmarshalJSON(c.json);
    EXPECT_EQ(v.IsSet(), c.want_set) << c.json;
    EXPECT_EQ(bool(err), c.want_err) << c.json;
    EXPECT_EQ(v.String(), c.want_text) << c.json;
  }
}

TEST(ValueTypes, StringTypeTypeErrorNamesTheMismatch) {
  StringType s;
  Error err = s.UnmarshalJSON("42");
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 42 into value of type string");
}

// "[]" sets an empty list; a non-empty list fails on its first element, yet the field stays set to
// the empty zero value.
TEST(ValueTypes, ArrayTypeOnlyDecodesNullOrEmpty) {
  ArrayType a;
  EXPECT_FALSE(a.UnmarshalJSON("null"));
  EXPECT_FALSE(a.IsSet());
  EXPECT_FALSE(a.UnmarshalJSON("[]"));
  EXPECT_TRUE(a.IsSet());
  ArrayType b;
  EXPECT_TRUE(b.UnmarshalJSON(R"([{"akey":"x"}])"));
  EXPECT_TRUE(b.IsSet());
}

// An empty array marshals to null although IsSet reports true, so its JSON form cannot be told
// apart from an unset one.
TEST(ValueTypes, MarshalWritesNullWhenUnsetOrEmptyArray) {
  EXPECT_EQ(StringType().MarshalJSON(), "null");
  EXPECT_EQ(StringType("a\"b").MarshalJSON(), R"("a\"b")");
  EXPECT_EQ(BoolType().MarshalJSON(), "null");
  EXPECT_EQ(BoolType(false).MarshalJSON(), "false");
  EXPECT_EQ(IntType().MarshalJSON(), "null");
  EXPECT_EQ(IntType(-3).MarshalJSON(), "-3");
  EXPECT_EQ(ArrayType().MarshalJSON(), "null");
  EXPECT_EQ(ArrayType(std::vector<StdapiFieldPtr>{}).MarshalJSON(), "null");
  EXPECT_TRUE(ArrayType(std::vector<StdapiFieldPtr>{}).IsSet());
}

}  // namespace
}  // namespace ostra::brokerapiclient
