// Context scanning for the template escaper (see context.h).
#include "html/context.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"

namespace ostra::html {
namespace {

// Whitespace inside tags; vertical tab does not count.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The cast to unsigned char keeps bytes above 0x7f from reaching std::tolower as negative values,
// which it does not accept.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Compares the last suffix.size() characters without regard to case, so a tail ending in
// "</SCRIPT" matches "</script". Because step keeps tail_ at 16 characters, a suffix longer than
// 16 never matches.
bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return Lower(a) == Lower(b); });
}

// Exact match, so the name must already be lower case; step lowers every character it stores in
// attr_.
bool IsURLAttr(const std::string& name) {
  static const char* const kURLAttrs[] = {"href", "src", "action", "formaction", "xlink:href", "poster",
                                          "cite", "background", "srcset", "data", "codebase", "ping"};
  return std::any_of(std::begin(kURLAttrs), std::end(kURLAttrs), [&](const char* a) { return name == a; });
}

}  // namespace

// Scanner state carries over between calls, so a page may be fed in pieces. The two-character
// lookahead after "<!", and after "/" in script, only sees the current piece.
void ContextScanner::Feed(std::string_view text) {
  for (size_t i = 0; i < text.size();) step(text, &i);
}

// Runs on the '>' that ends a tag. End tags and nameless tags go back to text, which is how
// "</script>" leaves script. tail_ is emptied so that end markers only match characters read after
// the tag.
void ContextScanner::endTag() {
  if (closing_ || tag_.empty()) {
    state_ = State::kText;
  } else if (tag_ == "script") {
    state_ = State::kScript;
    js_ = JS::kCode;
    js_escape_ = false;
  } else if (tag_ == "style") {
    state_ = State::kStyle;
  } else {
    state_ = State::kText;
  }
  tail_.clear();
}

void ContextScanner::step(std::string_view text, size_t* pos) {
  const char c = text[(*pos)++];
  tail_.push_back(c);
  // Sixteen characters cover the longest marker, "</script" (8).
  if (tail_.size() > 16) tail_.erase(0, tail_.size() - 16);
  switch (state_) {
    case State::kText:
      if (c == '<') state_ = State::kAfterLt;
      return;
    case State::kAfterLt:
      // "<!--" consumes both dashes and empties tail_, so "<!-->" stays in the comment: the lone
      // '>' does not end in "-->".
      if (c == '!' && text.substr(*pos, 2) == "--") {
        *pos += 2;
        state_ = State::kComment;
        tail_.clear();
      } else if (c == '/' || std::isalpha(static_cast<unsigned char>(c))) {
        // For an end tag the '/' is not stored, so "</P>" leaves tag_ as "p" with closing_ set.
        closing_ = c == '/';
        tag_.clear();
        if (!closing_) tag_.push_back(Lower(c));
        state_ = State::kTagName;
      } else {
        // "<<" keeps waiting for a tag, while "< " or "<3" is plain text.
        state_ = c == '<' ? State::kAfterLt : State::kText;
      }
      return;
    case State::kTagName:
      if (IsSpace(c) || c == '/') {
        state_ = State::kInTag;
      } else if (c == '>') {
        endTag();
      } else {
        tag_.push_back(Lower(c));
      }
      return;
    case State::kInTag:
    case State::kAfterAttrName:
      if (c == '>') {
        endTag();
      } else if (c == '=' && state_ == State::kAfterAttrName) {
        state_ = State::kBeforeValue;
      } else if (!IsSpace(c) && c != '/') {
        attr_.assign(1, Lower(c));
        state_ = State::kAttrName;
      }
      return;
    case State::kAttrName:
      if (c == '>') {
        endTag();
      } else if (c == '=') {
        state_ = State::kBeforeValue;
      } else if (IsSpace(c)) {
        state_ = State::kAfterAttrName;
      } else {
        attr_.push_back(Lower(c));
      }
      return;
    case State::kBeforeValue:
      if (c == '"' || c == '\'') {
        // Only the matching quote closes the value, so "it's" inside double quotes stays in the
        // value.
        quote_ = c;
        state_ = State::kQuotedValue;
      } else if (c == '>') {
        endTag();
      } else if (!IsSpace(c)) {
        // The value's first character is consumed here and not kept.
        state_ = State::kUnquotedValue;
      }
      return;
    case State::kQuotedValue:
      if (c == quote_) state_ = State::kInTag;
      return;
    case State::kUnquotedValue:
      if (IsSpace(c)) state_ = State::kInTag;
      if (c == '>') endTag();
      return;
    case State::kComment:
      if (EndsWithNoCase(tail_, "-->")) state_ = State::kText;
      return;
    case State::kStyle:
      // On "</style" the scanner reads the rest as an end tag, so the following '>' returns to
      // text through endTag.
      if (EndsWithNoCase(tail_, "</style")) {
        closing_ = true;
        tag_ = "style";
        state_ = State::kInTag;
      }
      return;
    case State::kScript:
      break;
  }
  // JavaScript inside <script>: follow strings and comments so that a value
  // lands either in a string literal or in code.
  if (EndsWithNoCase(tail_, "</script")) {
    closing_ = true;
    tag_ = "script";
    state_ = State::kInTag;
    return;
  }
  switch (js_) {
    case JS::kCode:
      if (c == '"') js_ = JS::kDouble;
      if (c == '\'') js_ = JS::kSingle;
      if (c == '`') js_ = JS::kTemplate;
      // The second '/' is left for the line-comment state, which ignores it.
      if (c == '/' && *pos < text.size() && text[*pos] == '/') js_ = JS::kLineComment;
      if (c == '/' && *pos < text.size() && text[*pos] == '*') {
        ++*pos;
        js_ = JS::kBlockComment;
        tail_.clear();
      }
      return;
    case JS::kSingle:
    case JS::kDouble:
    case JS::kTemplate: {
      const char end = js_ == JS::kSingle ? '\'' : js_ == JS::kDouble ? '"' : '`';
      // A backslash hides the next character, so in "a\"b" the escaped quote does not end the
      // string.
      if (js_escape_) {
        js_escape_ = false;
      } else if (c == '\\') {
        js_escape_ = true;
      } else if (c == end) {
        js_ = JS::kCode;
      }
      return;
    }
    case JS::kLineComment:
      if (c == '\n') js_ = JS::kCode;
      return;
    case JS::kBlockComment:
      if (EndsWithNoCase(tail_, "*/")) js_ = JS::kCode;
      return;
  }
}

// Substitution is allowed in HTML text, in quoted attribute values other than event handlers and
// style, in script code, and in single- or double-quoted script strings. Every other context,
// including template literals and unquoted values, yields an error built from Describe.
Result<Escaper> ContextScanner::EscaperHere() const {
  switch (state_) {
    case State::kText:
      return Escaper::kHTML;
    case State::kQuotedValue:
      // This is a prefix test, so any attribute starting with "on", such as "onclick", is refused.
      if (attr_.rfind("on", 0) == 0 || attr_ == "style") break;
      return IsURLAttr(attr_) ? Escaper::kURLAttr : Escaper::kAttr;
    case State::kScript:
      // In code the renderer emits the value as a quoted string literal.
      if (js_ == JS::kCode) return Escaper::kJSValue;
      if (js_ == JS::kSingle || js_ == JS::kDouble) return Escaper::kJSString;
      break;
    default:
      break;
  }
  return NewError(Sprintf("a value cannot be substituted in %s", Describe()));
}

std::string ContextScanner::Describe() const {
  switch (state_) {
    case State::kText: return "HTML text";
    case State::kAfterLt:
    case State::kTagName: return "a tag name";
    case State::kInTag:
    case State::kAttrName:
    case State::kAfterAttrName: return Sprintf("the tag <%s>", tag_);
    case State::kBeforeValue:
    case State::kUnquotedValue: return Sprintf("the unquoted value of attribute %q", attr_);
    case State::kQuotedValue: return Sprintf("the value of attribute %q", attr_);
    case State::kComment: return "an HTML comment";
    case State::kStyle: return "a style sheet";
    case State::kScript:
      switch (js_) {
        case JS::kCode: return "script code";
        case JS::kTemplate: return "a script template literal";
        case JS::kLineComment:
        case JS::kBlockComment: return "a script comment";
        // Covers the single- and double-quoted strings.
        default: return "a script string";
      }
  }
  // Reached only if state_ holds none of the listed values.
  return "an unknown context";
}

}  // namespace ostra::html
