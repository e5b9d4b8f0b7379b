// Tests of the template engine: the embedded pages, escaping by context, and
// the places where substitution is refused.
#include "html/template.h"

#include <gtest/gtest.h>

#include "html/embedded.h"

namespace ostra::html {
namespace {

// A path that was not compiled in yields no value instead of failing, and base.gohtml must hold
// the "base" definition that the next test executes.
TEST(Embedded, PageFilesAreCompiledIn) {
  ASSERT_TRUE(ReadEmbedded("html/base.gohtml").has_value());
  ASSERT_TRUE(ReadEmbedded("html/login_success.gohtml").has_value());
  EXPECT_FALSE(ReadEmbedded("html/none.gohtml").has_value());
  EXPECT_NE(ReadEmbedded("html/base.gohtml")->find("{{define \"base\"}}"), std::string_view::npos);
}

TEST(Embedded, LoginSuccessPageRenders) {
  // Both files go into one set, so "base" can call templates defined in the other file. The data
  // is empty, so any {{.Field}} reached while rendering would make Execute return an error.
  Result<TemplateSet> set = TemplateSet::ParseEmbedded({"html/login_success.gohtml", "html/base.gohtml"});
  ASSERT_TRUE(set.ok()) << set.error().Text();
  std::string page;
  // Execute returns an Error that tests false on success, which is why success is asserted with
  // ASSERT_FALSE.
  ASSERT_FALSE(set->Execute(&page, "base", {}));
  // An rfind starting at position 0 can only match at the start, so this checks that the page
  // begins with the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<h1>You have successfully authenticated!</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>You may now close this window and return to your terminal.</p>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/favicon.ico\""), std::string::npos);
  EXPECT_NE(page.find("<svg class=\"logo\""), std::string::npos);
  EXPECT_NE(page.find("window.close(); }, 5000)"), std::string::npos);
  // The script sits in the head, the body inside the card.
  EXPECT_LT(page.find("window.close()"), page.find("</head>"));
  EXPECT_LT(page.find("class=\"content\""), page.find("class=\"root center-text\""));
  // A class name followed by a space, with a dot in front, looks for a selector in the page's
  // style sheet, so each listed class must have a rule there.
  for (const char* cls : {"container", "content", "root", "center-text", "logo", "btn", "btn-confirm", "btn-cancel",
                          "confirm-btns-container"}) {
    EXPECT_NE(page.find(std::string(".") + cls + " "), std::string::npos) << cls;
  }
}

TEST(Template, EscapesEveryValueForItsPlace) {
  const std::string hostile = "\"'><script>alert(1)</script>&";
  struct Case {
    const char* name;
    const char* body;
    std::string value;
    const char* want;
  };
  const Case cases[] = {
      {"text", "<p>{{.V}}</p>", hostile, "<p>&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;</p>"},
      {"attribute", "<p title=\"{{.V}}\">", hostile,
       "<p title=\"&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;\">"},
      {"single-quoted attribute", "<p title='{{.V}}'>", "a'b", "<p title='a&#39;b'>"},
      {"url attribute keeps https", "<a href=\"{{.V}}\">", "https://x.test/?a=1&b=2",
       "<a href=\"https://x.test/?a=1&amp;b=2\">"},
      {"url attribute keeps relative", "<a href=\"{{.V}}\">", "/status", "<a href=\"/status\">"},
      {"url attribute drops javascript", "<a href=\"{{.V}}\">", " JavaScript:alert(1)",
       "<a href=\"about:invalid#unsafe-url\">"},
      {"script string", "<script>var s = \"{{.V}}\";</script>", hostile,
       "<script>var s = \"\\u0022\\u0027\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\\u0026\";</script>"},
      {"script value", "<script>var s = {{.V}};</script>", "a\"b\\c\n",
       "<script>var s = \"a\\u0022b\\\\c\\n\";</script>"},
      {"script after string and comment", "<script>/* \" */ var a = 'x\\'y'; f({{.V}});</script>", "q",
       "<script>/* \" */ var a = 'x\\'y'; f(\"q\");</script>"},
      {"text after script", "<script>var a = 1;</script><b>{{.V}}</b>", "<i>", "<script>var a = 1;</script><b>&lt;i&gt;</b>"},
      {"line separator", "<script>var s = '{{.V}}';</script>", "a\xE2\x80\xA8" "b",
       "<script>var s = 'a\\u2028b';</script>"},
  };
  for (const Case& c : cases) {
    TemplateSet set;
    // Each case gets a fresh set with its body wrapped in one "t" definition, so no case sees
    // another case's templates.
    ASSERT_FALSE(set.Parse("t", std::string("{{define \"t\"}}") + c.body + "{{end}}")) << c.name;
    std::string out;
    ASSERT_FALSE(set.Execute(&out, "t", {{"V", c.value}})) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Template, RefusesSubstitutionOutsideSafePlaces) {
  struct Case {
    const char* body;
    const char* error_part;
  };
  // The last three cases are not refused places. They are a call inside an attribute value, text
  // that ends inside an open value, and an action outside the supported set.
  const Case cases[] = {
      {"<a href={{.V}}>", "unquoted value of attribute \"href\""},
      {"<a {{.V}}>", "the tag <a>"},
      {"<{{.V}}>", "a tag name"},
      {"<a onclick=\"{{.V}}\">", "the value of attribute \"onclick\""},
      {"<a style=\"{{.V}}\">", "the value of attribute \"style\""},
      {"<!-- {{.V}} -->", "an HTML comment"},
      {"<style>p { color: {{.V}} }</style>", "a style sheet"},
      {"<script>`{{.V}}`</script>", "a script template literal"},
      {"<script>// {{.V}}\n</script>", "a script comment"},
      {"<p title=\"{{template \"x\"}}\">", "{{template \"x\"}} inside the value of attribute \"title\""},
      {"<p title=\"x", "ends inside the value of attribute \"title\""},
      {"{{if .V}}x{{end}}", "unsupported action \"if .V\""},
  };
  for (const Case& c : cases) {
    TemplateSet set;
    Error err = set.Parse("t", std::string("{{define \"t\"}}") + c.body + "{{end}}");
    ASSERT_TRUE(err) << c.body;
    // Only a part of the message is compared, so the wording around the named place may change
    // without failing this test.
    EXPECT_NE(err.Text().find(c.error_part), std::string::npos) << c.body << " -> " << err.Text();
  }
}

TEST(Template, CallsShareDataAndTrimMarkersWork) {
  TemplateSet set;
  // A comment action may stand outside a define. "{{-" removes the newline and indent before the
  // call, and "-}}" removes the newline after it, which gives "<div><b>…</b></div>". "inner" comes
  // from a later Parse, so calls are looked up when the template runs.
  ASSERT_FALSE(set.Parse("a", "{{/* frame */}}\n{{define \"outer\"}}<div>\n  {{- template \"inner\" . -}}\n</div>{{end}}"));
  ASSERT_FALSE(set.Parse("b", "{{define \"inner\"}}<b>{{.Name}}</b>{{end}}"));
  std::string out;
  ASSERT_FALSE(set.Execute(&out, "outer", {{"Name", "x&y"}}));
  EXPECT_EQ(out, "<div><b>x&amp;y</b></div>");
}

TEST(Template, RenderErrorsKeepWhatWasRendered) {
  TemplateSet set;
  // "u" calls a template that is never defined and still parses, so a missing callee shows up only
  // as an execution error.
  ASSERT_FALSE(set.Parse("a", "{{define \"t\"}}<p>{{.Missing}}</p>{{end}}{{define \"u\"}}<i>{{template \"none\"}}{{end}}"));
  std::string out;
  Error err = set.Execute(&out, "t", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "template: \"t\": no value for field \"Missing\"");
  EXPECT_EQ(out, "<p>");
  // Execute appends to *out, so the buffer is cleared before "u" is checked for its own partial
  // output.
  out.clear();
  err = set.Execute(&out, "u", {});
  EXPECT_EQ(err.Text(), "template: no template \"none\"");
  EXPECT_EQ(out, "<i>");
  EXPECT_EQ(set.Execute(&out, "nothing", {}).Text(), "template: no template \"nothing\"");
}

TEST(Template, MalformedFilesAreParseErrors) {
  // In order: no {{end}}, a stray {{end}}, text outside a define, a nested define, an unclosed
  // action, a field outside a define, and an unquoted name.
  for (const char* text : {"{{define \"a\"}}x", "{{define \"a\"}}x{{end}}{{end}}", "text {{define \"a\"}}{{end}}",
                           "{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "{{define \"a\"}}{{.V}", "{{.V}}",
                           "{{define a}}{{end}}"}) {
    TemplateSet set;
    EXPECT_TRUE(set.Parse("f", text)) << text;
  }
}

}  // namespace
}  // namespace ostra::html
