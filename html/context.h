// The HTML and JavaScript context scanner behind the template escaper: it
// follows literal page text character by character and says how a value
// substituted at the current place must be escaped, if at all.
#pragma once

#include <string>
#include <string_view>

#include "html/template.h"
#include "internal/base/error.h"

namespace ostra::html {

class ContextScanner {
 public:
  // Feed advances over literal text.
  void Feed(std::string_view text);
  // EscaperHere returns the escaper for a value substituted here, or an error
  // naming the context when a substitution is not allowed here.
  Result<Escaper> EscaperHere() const;
  // InText reports whether the scanner is in plain HTML text (where another
  // template may be called and where a template must end).
  bool InText() const { return state_ == State::kText; }
  // Describe names the current context for error messages.
  std::string Describe() const;

 private:
  enum class State {
    kText, kAfterLt, kTagName, kInTag, kAttrName, kAfterAttrName, kBeforeValue, kQuotedValue,
    kUnquotedValue, kComment, kScript, kStyle,
  };
  enum class JS { kCode, kSingle, kDouble, kTemplate, kLineComment, kBlockComment };

  void step(std::string_view text, size_t* i);
  void endTag();

  State state_ = State::kText;
  JS js_ = JS::kCode;
  bool js_escape_ = false;  // the previous character in a JS string was a backslash
  bool closing_ = false;    // the tag being read is an end tag
  char quote_ = 0;          // quote character of the attribute value being read
  std::string tag_;         // lower-case name of the tag being read
  std::string attr_;        // lower-case name of the attribute being read
  std::string tail_;        // last characters seen, for "-->", "*/" and end tags
};

}  // namespace ostra::html
