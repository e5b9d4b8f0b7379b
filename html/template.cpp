// Parsing and rendering of page templates (see template.h).
#include "html/template.h"

#include <cctype>

#include "html/context.h"
#include "html/embedded.h"
#include "internal/base/format.h"

namespace ostra::html {
namespace {

// execute fails once depth exceeds 64. Execute starts at depth 0, so a template that calls itself
// fails on its 65th nested call.
constexpr int kMaxDepth = 64;  // nested {{template}} calls before rendering fails

// Unlike the context scanner's whitespace, form feed is not blank here.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// QuotedName parses `"name"` at the start of s, returning the name and the rest.
bool QuotedName(std::string_view s, std::string* name, std::string_view* rest) {
  // Blanks around the name are skipped, so ` "page" .` yields the name "page" and the rest ".". An
  // empty name `""` or a missing closing quote fails, and a name cannot contain '"'.
  s = Trim(s);
  if (s.size() < 2 || s.front() != '"') return false;
  size_t end = s.find('"', 1);
  if (end == std::string_view::npos || end == 1) return false;
  *name = std::string(s.substr(1, end - 1));
  *rest = Trim(s.substr(end + 1));
  return true;
}

bool IsFieldName(std::string_view s) {
  // The field must be an identifier: a letter or underscore first, then letters, digits or
  // underscores. "Title" and "_x1" pass; "1a" and "a.b" do not.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Action is one "{{...}}" of a file, with the literal text before it.
struct Action {
  // Literal text since the previous action, with trim markers applied. It is a view into the file
  // text, which must outlive the actions.
  std::string_view text_before;
  std::string_view body;  // trimmed content between the braces
  // The line, counted from 1, on which the action's "{{" stands.
  int line;
};

// Split cuts a file into literal texts and actions, applying the trim markers.
Error Split(std::string_view file, std::string_view text, std::vector<Action>* actions, std::string_view* tail) {
  int line = 1;
  size_t pos = 0;
  // Set by a " -}}" on the previous action; it makes the next text drop its leading blanks.
  bool trim_next = false;
  while (true) {
    size_t open = text.find("{{", pos);
    // With no further "{{", the whole rest of the file is the text.
    std::string_view before = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trim_next) {
      while (!before.empty() && IsBlank(before.front())) before.remove_prefix(1);
    }
    if (open == std::string_view::npos) {
      *tail = before;
      return {};
    }
    // Lines are counted over the untrimmed text, so trim markers do not shift reported line
    // numbers.
    for (char c : text.substr(pos, open - pos)) line += c == '\n';
    size_t body_start = open + 2;
    // "{{- " drops the trailing blanks of the text before it. Only the '-' is skipped; the space
    // is trimmed from the body later. "{{-x" is not a marker.
    if (text.substr(body_start, 2) == "- ") {
      while (!before.empty() && IsBlank(before.back())) before.remove_suffix(1);
      body_start += 1;
    }
    // The first "}}" closes the action, so a body cannot contain "}}".
    size_t close = text.find("}}", body_start);
    if (close == std::string_view::npos) return NewError(Sprintf("template: %s:%d: unclosed action", file, line));
    size_t body_end = close;
    // For "{{ .A -}}\n  x", the next text becomes "x". The check close >= 2 keeps the look-back
    // inside the text.
    trim_next = close >= 2 && text.substr(close - 2, 2) == " -";
    if (trim_next) body_end -= 1;
    actions->push_back(Action{before, Trim(text.substr(body_start, body_end - body_start)), line});
    // Newlines inside the action count too, so the next action's line number stays right.
    for (char c : text.substr(open, close + 2 - open)) line += c == '\n';
    pos = close + 2;
  }
}

}  // namespace

// Text inside a define is fed to the scanner before the action that follows it, so each field gets
// the escaper for its exact place. Definitions collect in a local map and reach templates_ only
// once the whole file has parsed, so a failing file leaves the set unchanged. A later definition
// of a name replaces an earlier one.
Error TemplateSet::Parse(std::string_view file, std::string_view text) {
  std::vector<Action> actions;
  std::string_view tail;
  if (Error err = Split(file, text, &actions, &tail)) return err;
  auto fail = [&](int line, std::string_view what) {
    return NewError(Sprintf("template: %s:%d: %s", file, line, what));
  };
  if (!Trim(tail).empty()) return fail(0, "text outside of a {{define}}");

  std::string current;  // name of the template being defined; empty between defines
  std::vector<Node> nodes;
  // Reset at every define, so each template starts in HTML text.
  ContextScanner scanner;
  std::map<std::string, std::vector<Node>, std::less<>> parsed;
  for (const Action& a : actions) {
    if (current.empty()) {
      // Between defines, only blank text may stand.
      if (!Trim(a.text_before).empty()) return fail(a.line, "text outside of a {{define}}");
    } else if (!a.text_before.empty()) {
      scanner.Feed(a.text_before);
      nodes.push_back(Node{Node::Kind::kText, std::string(a.text_before)});
    }
    std::string_view body = a.body;
    if (body.rfind("/*", 0) == 0) {
      if (body.size() < 4 || body.substr(body.size() - 2) != "*/") return fail(a.line, "unclosed comment");
      continue;
    }
    std::string name;
    std::string_view rest;
    // The keyword must be followed by a blank, so "defineX" is not a define. A bare "define" fails
    // the test and is reported as a misplaced or unsupported action.
    if (body.rfind("define", 0) == 0 && IsBlank(body.size() > 6 ? body[6] : 'x')) {
      if (!current.empty()) return fail(a.line, "{{define}} inside a {{define}}");
      if (!QuotedName(body.substr(6), &name, &rest) || !rest.empty()) return fail(a.line, "malformed {{define}}");
      current = name;
      nodes.clear();
      scanner = ContextScanner();
    } else if (body == "end") {
      if (current.empty()) return fail(a.line, "unexpected {{end}}");
      // A template must end in HTML text, so one that ends inside `<a href="` fails here.
      if (!scanner.InText()) {
        return fail(a.line, Sprintf("template %q ends inside %s", current, scanner.Describe()));
      }
      parsed[current] = std::move(nodes);
      nodes.clear();
      current.clear();
    } else if (current.empty()) {
      return fail(a.line, Sprintf("action %q outside of a {{define}}", body));
    } else if (body.rfind("template", 0) == 0 && IsBlank(body.size() > 8 ? body[8] : 'x')) {
      // Both {{template "x"}} and {{template "x" .}} are accepted, and the callee always gets the
      // caller's data. Whether the callee exists is only checked at Execute.
      if (!QuotedName(body.substr(8), &name, &rest) || !(rest.empty() || rest == ".")) {
        return fail(a.line, "malformed {{template}}");
      }
      // Every template starts and ends in HTML text, so calls are only allowed where the caller is
      // in text too.
      if (!scanner.InText()) return fail(a.line, Sprintf("{{template %q}} inside %s", name, scanner.Describe()));
      nodes.push_back(Node{Node::Kind::kCall, name});
    } else if (body.size() > 1 && body[0] == '.' && IsFieldName(body.substr(1))) {
      // The escaper is fixed here from the context and stored in the node, so rendering does no
      // scanning.
      Result<Escaper> esc = scanner.EscaperHere();
      if (!esc.ok()) return fail(a.line, Sprintf("{{%s}}: %v", body, esc.error()));
      nodes.push_back(Node{Node::Kind::kField, std::string(body.substr(1)), *esc});
    } else {
      return fail(a.line, Sprintf("unsupported action %q", body));
    }
  }
  if (!current.empty()) return fail(0, Sprintf("template %q has no {{end}}", current));
  // Merged only after the whole file has parsed.
  for (auto& [name, body] : parsed) templates_[name] = std::move(body);
  return {};
}

// Files are parsed in order and the first error is returned. A later file may redefine a name from
// an earlier one.
Result<TemplateSet> TemplateSet::ParseEmbedded(std::initializer_list<std::string_view> paths) {
  TemplateSet set;
  for (std::string_view path : paths) {
    std::optional<std::string_view> data = ReadEmbedded(path);
    if (!data) return NewError(Sprintf("template: no embedded file %q", path));
    if (Error err = set.Parse(path, *data)) return err;
  }
  return set;
}

bool TemplateSet::Has(std::string_view name) const { return templates_.find(name) != templates_.end(); }

// Output is appended to out, which is not cleared first; after an error it may hold a partial
// page.
Error TemplateSet::Execute(std::string* out, std::string_view name, const Data& data) const {
  return execute(out, name, data, 0);
}

Error TemplateSet::execute(std::string* out, std::string_view name, const Data& data, int depth) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return NewError(Sprintf("template: no template %q", name));
  // The lookup comes first, so a missing name is reported before excessive depth.
  if (depth > kMaxDepth) return NewError(Sprintf("template: %q: calls nested too deeply", name));
  for (const Node& n : it->second) {
    switch (n.kind) {
      case Node::Kind::kText:
        out->append(n.text);
        break;
      case Node::Kind::kCall:
        if (Error err = execute(out, n.text, data, depth + 1)) return err;
        break;
      case Node::Kind::kField: {
        auto v = data.find(n.text);
        // A missing field fails the whole render.
        if (v == data.end()) return NewError(Sprintf("template: %q: no value for field %q", name, n.text));
        switch (n.escaper) {
          case Escaper::kHTML:
          // Both quote characters are escaped, so one escaper serves single- and double-quoted
          // attributes.
          case Escaper::kAttr: out->append(EscapeHTML(v->second)); break;
          // The URL is filtered first, then HTML-escaped for the attribute.
          case Escaper::kURLAttr: out->append(EscapeHTML(FilterURL(v->second))); break;
          case Escaper::kJSString: out->append(EscapeJSString(v->second)); break;
          case Escaper::kJSValue: out->append("\"" + EscapeJSString(v->second) + "\""); break;
        }
        break;
      }
    }
  }
  return {};
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // NUL becomes the UTF-8 bytes of U+FFFD, the replacement character.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Works byte by byte. Non-ASCII bytes pass through unchanged, except the UTF-8 forms of U+2028 and
// U+2029.
std::string EscapeJSString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;
      case '\'': case '"': case '`': case '<': case '>': case '&': case '=': case '+': case '$':
        out += Sprintf("\\u%04x", static_cast<unsigned>(c));
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(c));
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line in older JavaScript engines.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two trailing bytes that the escape already covers.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// A scheme exists only when ':' comes before any '/', '?' or '#'. So "a/b:c" stays relative, while
// "JavaScript:x" has the scheme "javascript" and is replaced. Only http, https and mailto pass;
// ":x", with an empty scheme, is replaced.
std::string FilterURL(std::string_view s) {
  size_t colon = s.find(':');
  size_t first_delim = s.find_first_of("/?#");
  if (colon == std::string_view::npos || (first_delim != std::string_view::npos && first_delim < colon)) {
    return std::string(s);  // relative: no scheme
  }
  std::string scheme;
  for (char c : s.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(s);
  // Rendered in place of a refused URL.
  return "about:invalid#unsafe-url";
}

}  // namespace ostra::html
