// Reading and normalising registration requests.
#include "internal/configlistener/register_command.h"

#include <nlohmann/json.hpp>

#include "brokerapiclient/url.h"
#include "internal/base/format.h"
#include "internal/httpserver/form.h"

namespace ostra::configlistener {
namespace {

// substr clamps to the length of s, so a shorter s compares unequal. The comparison is
// case-sensitive.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// kMaxJSONDepth bounds the nesting the decoder accepts, so a body of many
// brackets cannot exhaust the stack.
constexpr int kMaxJSONDepth = 64;

}  // namespace

Error EnsureHttpsOrEmpty(std::string* kvr) {
  if (kvr->empty()) return {};
  if (startsWith(*kvr, "http://")) return Errorf("KVR hostname cannot start with http: %s", *kvr);
  std::string full = *kvr;
  if (!startsWith(full, "https://") && !startsWith(full, "ab://")) full = Sprintf("https://%s", full);
  auto u = brokerapiclient::URL::ParseRequestURI(full);
  if (!u) return Errorf("error parsing %s: %v", full, u.error());
  *kvr = Sprintf("%s://%s", u->scheme, u->host);
  return {};
}

// The parser callback counts open objects and arrays and throws length_error as soon as the depth
// passes 64. That error is caught on its own so its message survives. Trailing text after the
// value makes parse throw, so a second object is refused.
Result<KVRRegistrationCommand> decodeRegisterJSON(const std::string& body) {
  int depth = 0, max_depth = 0;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body, [&](int, nlohmann::json::parse_event_t ev, nlohmann::json&) {
      if (ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start) {
        max_depth = std::max(max_depth, ++depth);
        if (depth > kMaxJSONDepth) throw std::length_error("json: nesting too deep");
      } else if (ev == nlohmann::json::parse_event_t::object_end ||
                 ev == nlohmann::json::parse_event_t::array_end) {
        --depth;
      }
      return true;
    });
  } catch (const std::length_error& e) {
    return NewError(e.what());
  } catch (const nlohmann::json::exception& e) {
    // A body that is empty or only whitespace reports "EOF" instead of the parser's message.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return NewError("EOF");
    return Errorf("json: %s", e.what());
  }
  // A top-level string, array or number is refused, naming its JSON type.
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal %s into a registration command", std::string(doc.type_name()));
  }
  KVRRegistrationCommand cmd;
  // Any key other than the exact "kvr", including "KVR", fails the whole body. An empty object
  // leaves kvr empty.
  for (const auto& [key, value] : doc.items()) {
    if (key != "kvr") return Errorf("json: unknown field %q", key);
    if (value.is_null()) continue;  // null leaves the address empty
    if (!value.is_string()) {
      return Errorf("json: cannot unmarshal %s into the field \"kvr\" of type string", std::string(value.type_name()));
    }
    cmd.kvr = value.get<std::string>();
  }
  return cmd;
}

// Content-Type headers are counted first: none and more than one give different errors. The type
// must match one of the exact strings, so "application/json;charset=utf-8" without the space is
// unsupported. An oversized body is refused before decoding, with a different message for each
// type. Both paths end in the same normalisation, and an empty address passes it.
Result<KVRRegistrationCommand> newRegisterCommandFromRequest(const httpserver::Request& req) {
  const size_t types = req.HeaderCount("Content-Type");
  if (types == 0) return NewError("missing content-type header");
  if (types > 1) return NewError("malformed content-type header");
  const std::string type = req.HeaderValue("Content-Type");
  KVRRegistrationCommand cmd;
  if (type == "application/json" || type == "application/json; charset=utf-8") {
    if (req.body_too_large) return NewError("could not decode request body: http: request body too large");
    auto decoded = decodeRegisterJSON(req.body);
    if (!decoded) return Errorf("could not decode %s: %v", "request body", decoded.error());
    cmd = std::move(*decoded);
  } else if (type == "application/x-www-form-urlencoded") {
    if (req.body_too_large) return NewError("http: POST too large");
    httpserver::Values form;
    if (Error err = httpserver::ParseQuery(req.body, &form)) return err;
    auto it = form.find("kvr");
    if (it == form.end()) return NewError("form does include a value for KVR");
    if (it->second.size() != 1) return NewError("form has incorrect number of values for 'kvr'");
    cmd.kvr = it->second.front();
  } else {
    return NewError("unsupported content-type");
  }
  if (Error err = EnsureHttpsOrEmpty(&cmd.kvr)) return err;
  return cmd;
}

}  // namespace ostra::configlistener
