// The verb interpreter behind Sprintf and Errorf.
#include "internal/base/format.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace ostra {

// Demangles the type name with abi::__cxa_demangle; the buffer is released by std::free through
// the unique_ptr, and the raw name is returned when demangling fails or yields null.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

// DecodeRune reads one UTF-8 sequence; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, uint32_t* rune) {
  // The caller must pass a non-empty view, since s[0] is read without a check.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // The lead byte sets the length: 0xC2 to 0xDF two bytes, 0xE0 to 0xEF three, 0xF0 to 0xF4 four;
  // continuation bytes and the overlong leads 0xC0 and 0xC1 give 0, as does a sequence cut short
  // by the end of s.
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || s.size() < n) return 0;
  // 0x7F >> n keeps the lead byte's payload bits, a mask of 0x1F for n=2; for example C3 A9 starts
  // at 0x03 and becomes (0x03<<6)|0x29 = 0xE9.
  uint32_t r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates, so
  // each code point has exactly one accepted encoding.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// One parsed directive: the five flags, width and precision (each -1 when absent) and the verb
// letter.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Pads up to width with spaces on the left, or on the right with '-'; with '0' on numeric output
// the zeros go after a sign and, with '#', after a 0x or 0X prefix, so "-5" at width 5 becomes
// "-0005".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (sp.sharp && s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    return s.insert(at, fill, '0');
  }
  // Non-numeric text with the '0' flag is still zero-filled, but in front of everything.
  if (sp.zero) return std::string(fill, '0') + s;
  return std::string(fill, ' ') + s;
}

// Text for a verb the argument's kind does not accept, shaped like %!d(string=hi).
std::string BadVerb(const Spec& sp, const FmtArg& a, const std::string& value) {
  return fmt::format("%!{}({}={})", sp.verb, a.type_name, value);
}

std::string FormatInt(const Spec& sp, const FmtArg& a) {
  // Works on the magnitude as uint64_t; 0 - value wraps to the right result even for the most
  // negative int64, whose magnitude does not fit in int64.
  bool neg = a.kind == FmtArg::Kind::kInt && a.i < 0;
  uint64_t mag = a.kind == FmtArg::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i))
                                              : a.u;
  std::string digits;
  switch (sp.verb) {
    case 'd': case 'v': digits = fmt::format("{}", mag); break;
    // '#' asks fmt for the 0x or 0X prefix, while octal gets its leading 0 added here by hand.
    case 'x': digits = fmt::format(fmt::runtime(sp.sharp ? "{:#x}" : "{:x}"), mag); break;
    case 'X': digits = fmt::format(fmt::runtime(sp.sharp ? "{:#X}" : "{:X}"), mag); break;
    case 'o': digits = fmt::format(fmt::runtime(sp.sharp ? "0{:o}" : "{:o}"), mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: break;
  }
  // Precision is a minimum digit count, so %.3d of 7 gives "007"; once a precision is given the
  // '0' flag is dropped and the width pads with spaces.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  // Sign order of precedence: a minus for negatives, then '+', then the space flag.
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  Spec padded = sp;
  if (sp.prec >= 0) padded.zero = false;
  return Pad(sign + digits, padded, true);
}

std::string CharOf(uint64_t v) {
  // Values beyond Unicode or inside the surrogate range are encoded as U+FFFD instead.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  std::string out;
  // UTF-8 encoding in one to four bytes, chosen by the range of the code point.
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
  return out;
}

std::string FormatText(const Spec& sp, std::string_view s) {
  switch (sp.verb) {
    case 's': case 'v': {
      // Precision cuts the text to that many bytes, not runes, before padding.
      std::string out(sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size() ? s.substr(0, sp.prec) : s);
      return Pad(std::move(out), sp, false);
    }
    case 'q': return Pad(Quote(s), sp, false);
    case 'x': case 'X': {
      std::string out;
      // Each byte becomes two hex digits, lower or upper case according to the verb.
      for (unsigned char c : s) out += fmt::format(fmt::runtime(sp.verb == 'x' ? "{:02x}" : "{:02X}"), c);
      return Pad(std::move(out), sp, false);
    }
    default: return {};
  }
}

std::string FormatOne(const Spec& sp, const FmtArg& a, std::vector<Error>* wrapped) {
  char verb = sp.verb;
  // %T prints the argument's type name whatever its kind.
  if (verb == 'T') return Pad(a.type_name, sp, false);
  switch (a.kind) {
    case FmtArg::Kind::kBool:
      if (verb == 't' || verb == 'v') return Pad(a.b ? "true" : "false", sp, false);
      return BadVerb(sp, a, a.b ? "true" : "false");
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: {
      // %c prints an integer as the character of that code point, and %q prints the same character
      // quoted.
      if (verb == 'c') return Pad(CharOf(a.kind == FmtArg::Kind::kInt ? static_cast<uint64_t>(a.i) : a.u), sp, false);
      if (verb == 'q') return Pad(Quote(CharOf(a.kind == FmtArg::Kind::kInt ? static_cast<uint64_t>(a.i) : a.u)), sp, false);
      if (verb == 'd' || verb == 'v' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') return FormatInt(sp, a);
      return BadVerb(sp, a, a.kind == FmtArg::Kind::kInt ? std::to_string(a.i) : std::to_string(a.u));
    }
    case FmtArg::Kind::kFloat: {
      // Floats take 6 digits for %f and %e by default; %v and %g without a precision use fmt's
      // shortest form; '+' adds a sign only to non-negative values, since negatives carry their
      // own.
      int prec = sp.prec >= 0 ? sp.prec : 6;
      std::string sign = (a.f >= 0 && sp.plus) ? "+" : "";
      switch (verb) {
        case 'v': case 'g': return Pad(sign + (sp.prec >= 0 ? fmt::format("{:.{}g}", a.f, prec) : fmt::format("{}", a.f)), sp, true);
        case 'f': return Pad(sign + fmt::format("{:.{}f}", a.f, prec), sp, true);
        case 'e': return Pad(sign + fmt::format("{:.{}e}", a.f, prec), sp, true);
        default: return BadVerb(sp, a, fmt::format("{}", a.f));
      }
    }
    case FmtArg::Kind::kString: {
      if (verb == 's' || verb == 'v' || verb == 'q' || verb == 'x' || verb == 'X') return FormatText(sp, a.str);
      return BadVerb(sp, a, std::string(a.str));
    }
    case FmtArg::Kind::kError: {
      const Error& e = *a.err;
      if (verb == 'w') {
        // With no list to collect causes, %w is reported as a bad verb; otherwise a non-empty
        // error is recorded as a cause and printed as under %v.
        if (wrapped == nullptr) return "%!w(" + a.type_name + "=" + e.Text() + ")";
        if (e) wrapped->push_back(e);
        Spec as_v = sp;
        as_v.verb = 'v';
        return e ? FormatText(as_v, e.Text()) : "%!w(<nil>)";
      }
      // An empty error prints <nil> under %v and a form like %!s(<nil>) under any other verb.
      if (!e) return verb == 'v' ? Pad("<nil>", sp, false) : fmt::format("%!{}(<nil>)", verb);
      if (verb == 's' || verb == 'v' || verb == 'q' || verb == 'x' || verb == 'X') return FormatText(sp, e.Text());
      return BadVerb(sp, a, e.Text());
    }
    case FmtArg::Kind::kCustom: {
      // a.custom is told whether '+' was given, but only under %v; the other verbs pass false.
      if (verb == 'v') return Pad(a.custom(sp.plus), sp, false);
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') return FormatText(sp, a.custom(false));
      return BadVerb(sp, a, a.custom(false));
    }
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(n);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r >= 0x80 && r < 0xA0) {
      out += fmt::format("\\u{:04x}", r);
    } else if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
               (r >= 0x2028 && r <= 0x2029)) {
      out += r < 0x10000 ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
    } else {
      out += CharOf(r);
    }
  }
  out += "\"";
  return out;
}

namespace detail {

// Walks the format once, copying literal runs whole and reading each directive as %, flags, width,
// an optional .precision and the verb; arguments are used left to right, and %% uses none.
std::string Render(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') sp.plus = true;
      else if (f == '-') sp.minus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    // Reads decimal digits into dst and leaves -1 when there are none; the value stops growing at
    // 1000000, so a long run of digits cannot overflow the int.
    auto read_num = [&](int* dst) {
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        if (v > 1000000) v = 1000000;
        ++i;
      }
      *dst = v;
    };
    read_num(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      read_num(&sp.prec);
      // A '.' with no digits after it means precision 0.
      if (sp.prec < 0) sp.prec = 0;
    }
    // A format that ends after % and its flags or numbers emits NOVERB and stops.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left becomes a form like %!d(MISSING) and uses nothing.
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    out += FormatOne(sp, args[next++], wrapped);
  }
  // Unused arguments are listed after the text as %!(EXTRA type=value, ...), each printed as %v
  // with no list for causes, so a wrapped error there is not collected.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      Spec v;
      v.verb = 'v';
      out += args[k].type_name + "=" + FormatOne(v, args[k], nullptr);
    }
    out += ")";
  }
  return out;
}

}  // namespace detail
}  // namespace ostra
