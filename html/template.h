// Page templates with contextual escaping.
//
// A template file defines named templates:
//   {{define "base"}}<title>{{.Title}}</title>{{template "body" .}}{{end}}
// Supported actions: {{define "name"}}...{{end}}, {{template "name"}} and
// {{template "name" .}} (the callee gets the same data), {{.Field}} (a value
// of the data map), and {{/* comments */}}; "{{-" and "-}}" trim the blanks
// next to an action. Anything else is a parse error.
//
// Every substituted value is escaped for the place it lands in, decided when
// the template is parsed: HTML text, a quoted attribute value (URL attributes
// also lose unsafe schemes such as "javascript:"), a JavaScript string
// literal, or a JavaScript expression (written as a quoted string literal).
// A substitution anywhere else (a tag or attribute name, an unquoted value,
// an event-handler or style attribute, a comment, a style sheet) is refused
// at parse time, so no value can change the structure of a page.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostra::html {

// Data holds the values that {{.Field}} actions substitute.
using Data = std::map<std::string, std::string, std::less<>>;

// How a substituted value is escaped (chosen from its place in the page).
enum class Escaper { kHTML, kAttr, kURLAttr, kJSString, kJSValue };

class TemplateSet {
 public:
  // Parse adds the templates defined in `text`; `file` names it in errors.
  // A later definition of the same name replaces the earlier one.
  Error Parse(std::string_view file, std::string_view text);

  // ParseEmbedded parses the named page files compiled into the executable
  // (paths such as "html/base.gohtml") into one set.
  static Result<TemplateSet> ParseEmbedded(std::initializer_list<std::string_view> paths);

  // Execute renders template `name` with `data`, appending to *out. On an
  // error *out keeps what was rendered before it.
  Error Execute(std::string* out, std::string_view name, const Data& data) const;

  // Has reports whether a template of that name is defined.
  bool Has(std::string_view name) const;

  struct Node {
    enum class Kind { kText, kField, kCall };
    Kind kind;
    std::string text;  // literal text, field name or called template
    Escaper escaper = Escaper::kHTML;
  };

 private:
  Error execute(std::string* out, std::string_view name, const Data& data, int depth) const;

  std::map<std::string, std::vector<Node>, std::less<>> templates_;
};

// EscapeHTML escapes a value for HTML text and quoted attribute values.
std::string EscapeHTML(std::string_view s);
// EscapeJSString escapes a value for the inside of a JavaScript string literal.
std::string EscapeJSString(std::string_view s);
// FilterURL returns the value when it is a relative URL or uses http, https or
// mailto, else a harmless placeholder URL.
std::string FilterURL(std::string_view s);

}  // namespace ostra::html
