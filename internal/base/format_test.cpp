// The verbs the program's messages use, checked against the texts they must produce.
#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace ostra {
namespace {

// FormatV is used for both %v and %+v. MakeFmtArg checks for FormatV before String(), so a type
// with both is formatted through FormatV.
struct Point {
  int x, y;
  std::string FormatV(bool plus) const { return plus ? Sprintf("{X:%d Y:%d}", x, y) : Sprintf("{%d %d}", x, y); }
};
// Name has only String(), so %s, %v and %q all render "nm", and %q adds the quotes.
struct Name {
  std::string String() const { return "nm"; }
};

// Each row pairs what Sprintf produced with the exact text it must be. Plain int has 4 bytes here,
// so %T of 1 names it int32.
TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s-%v", "a", std::string("b")), "a-b"},
      {Sprintf("%d %d %d", 0, -42, uint64_t{18446744073709551615u}), "0 -42 18446744073709551615"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%02d%02d%02d-%06d", 25, 3, 14, 42), "250314-000042"},
      {Sprintf("%05d|%-5d|%5d|%+d", -5, 7, 7, 7), "-0005|7    |    7|+7"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {Sprintf("%q", "h\xc3\xa9llo"), "\"h\xc3\xa9llo\""},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%T %T %T %T", 1, "s", true, int64_t{1}), "int32 string bool int64"},
      {Sprintf("%v %+v", Point{1, 2}, Point{1, 2}), "{1 2} {X:1 Y:2}"},
      {Sprintf("%s %v %q", Name{}, Name{}, Name{}), "nm nm \"nm\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
      {Sprintf("x", 1), "x%!(EXTRA int32=1)"},
      {Sprintf("%v|%s", Error(), Error()), "<nil>|%!s(<nil>)"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%.3f %.2s", 1.5, "abc"), "1.500 ab"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%6s|%-6s|", "ab", "ab"), "    ab|ab    |"},
  };
  // The failure output shows both strings, which is enough to find the failing row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, PercentWOutsideErrorfIsReported) {
  // Sprintf gives Render no list to collect causes in, so %w is reported as a bad verb. The report
  // names the error's dynamic type as TypeName gives it.
  EXPECT_EQ(Sprintf("%w", NewError("e")), "%!w(ostra::(anonymous namespace)::TextError=e)");
}

}  // namespace
}  // namespace ostra
