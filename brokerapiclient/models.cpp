// Decoding, encoding and validation rules of the broker API models.
#include "brokerapiclient/models.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/patterns.h"
#include "internal/base/format.h"

namespace ostra::brokerapiclient {
namespace {

using nlohmann::json;

// These two name the `required` argument of checkString and the `required` member of
// FieldDescriptor, so each call site reads as a rule instead of a bare true or false.
constexpr bool kRequired = true;
constexpr bool kOptional = false;
// The largest size_t value, so the `len > max` test in checkString can never fail; Jwt uses it
// because it has no upper length.
constexpr size_t kNoMax = size_t(-1);

// checkPresent fails when a required field holds no value.
Error checkPresent(const char* name, const StdapiField& f) {
  if (!f.IsSet()) return Errorf("%s not set, but is required", name);
  return Error();
}

// checkString applies the presence, length (in bytes; unset counts as 0)
// and pattern rules of one text field.
Error checkString(const char* name, const StringType& f, bool required, size_t min, size_t max,
                  bool (*pattern)(std::string_view) = nullptr) {
  // Optional fields skip the presence check, but the length checks below still run on them.
  if (required) {
    if (Error err = checkPresent(name, f)) return err;
  }
  // An unset field counts as 0 bytes, so an optional field with a minimum above zero fails when
  // unset. Example: an unset ReserveResponse Ip gives "Ip is below minLength".
  size_t len = f.GetValue().size();
  if (len < min) return Errorf("%s is below minLength", name);
  if (len > max) return Errorf("%s is above maxLength", name);
  // The pattern runs only after both length checks pass, so a 16-byte address fails with maxLength
  // and never reaches the pattern.
  if (pattern != nullptr && !pattern(f.GetValue())) return Errorf("%s failed to match pattern", name);
  return Error();
}

}  // namespace

Error doUnmarshal(std::string_view bytes, const std::vector<FieldDescriptor>& fields) {
  // Each field is handed on re-serialised, which walks the value
  // recursively: refuse nesting that would exhaust the stack.
  if (Error err = CheckJSONDepth(bytes)) return err;
  // Only nlohmann's exceptions are caught; their what() text becomes the error. A depth failure
  // above returns before any parsing starts.
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return NewError(e.what());
  }
  // A JSON null is let through here and treated as an object with no keys. Arrays, strings,
  // numbers and booleans are refused, and the JSON type name goes into the error.
  if (!doc.is_object() && !doc.is_null()) {
    return NewError("json: cannot unmarshal " + std::string(doc.type_name()) + " into a JSON object");
  }
  for (const FieldDescriptor& d : fields) {
    // A null document has no keys, so every field falls to the missing-key branch below.
    auto it = doc.is_object() ? doc.find(d.key) : doc.end();
    if (it == doc.end()) {
      // The first missing required key stops decoding. Fields listed earlier keep the values
      // already decoded into them; later fields stay untouched.
      if (d.required) return Errorf("Missing %s", d.key);
      continue;
    }
    // Each value is re-serialised compactly and handed to its field's own decoder. The replace
    // handler swaps invalid UTF-8 for replacement characters instead of throwing, so dump cannot
    // throw here.
    if (Error err = d.field->UnmarshalJSON(it->dump(-1, ' ', false, json::error_handler_t::replace))) return err;
    // Only the field's own Validate runs here. The model's rules (lengths, patterns) are left to
    // the caller's later call to the model's Validate.
    if (Error err = d.field->Validate()) return err;
  }
  return Error();
}

Error Model::UnmarshalJSON(std::string_view bytes) {
  // The model is marked set before decoding, so IsSet is true even when doUnmarshal then fails.
  set_ = true;
  return doUnmarshal(bytes, Fields());
}

std::string Model::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  // The keys come out in Fields order, whatever order they had in the decoded input. No validation
  // is done, so invalid or unset values are written as they stand.
  for (const FieldDescriptor& d : FieldList()) {
    if (!first) out += ',';
    first = false;
    // Passing the key through json.dump quotes and escapes it.
    out += json(d.key).dump();
    out += ':';
    // Each field writes its own JSON; the tests show an unset field written as null.
    out += d.field->MarshalJSON();
  }
  return out + "}";
}

std::vector<FieldDescriptor> IntegrationCUDRequest::Fields() {
  return {{"akey", kRequired, &Akey}, {"ikey", kRequired, &Ikey}, {"skey", kRequired, &Skey}};
}
Error IntegrationCUDRequest::Validate() const {
  if (Error err = checkString("Akey", Akey, kRequired, 20, 20)) return err;
  if (Error err = checkString("Ikey", Ikey, kRequired, 20, 20)) return err;
  return checkString("Skey", Skey, kRequired, 40, 40);
}

std::vector<FieldDescriptor> IntegrationCUDResponse::Fields() { return {{"stat", kRequired, &Stat}}; }
Error IntegrationCUDResponse::Validate() const { return checkPresent("Stat", Stat); }

std::vector<FieldDescriptor> RegisterUserRequest::Fields() { return {{"userName", kRequired, &Username}}; }
Error RegisterUserRequest::Validate() const { return checkPresent("Username", Username); }

std::vector<FieldDescriptor> RegisterUserResponse::Fields() {
  return {{"stat", kRequired, &Stat},       {"akey", kRequired, &Akey},       {"privateKey", kRequired, &Privatekey},
          {"kid", kRequired, &Kid},         {"expires", kRequired, &Expires}, {"refreshToken", kRequired, &Refreshtoken}};
}
Error RegisterUserResponse::Validate() const {
  if (Error err = checkPresent("Stat", Stat)) return err;
  if (Error err = checkString("Akey", Akey, kRequired, 20, 20)) return err;
  if (Error err = checkPresent("Privatekey", Privatekey)) return err;
  // A kid must be exactly 36 bytes and then match the UUID text form, e.g.
  // "0123abcd-0123-4567-89ab-ABCDEF012345".
  if (Error err = checkString("Kid", Kid, kRequired, 36, 36, MatchesKidPattern)) return err;
  if (Error err = checkPresent("Expires", Expires)) return err;
  return checkPresent("Refreshtoken", Refreshtoken);
}

std::vector<FieldDescriptor> ReserveRequest::Fields() { return {{"hostname", kRequired, &Hostname}}; }
// The minimum of 0 accepts an empty but set hostname; only an unset one fails.
Error ReserveRequest::Validate() const { return checkString("Hostname", Hostname, kRequired, 0, 255); }

std::vector<FieldDescriptor> ReserveResponse::Fields() { return {{"stat", kRequired, &Stat}, {"ip", kOptional, &Ip}}; }
Error ReserveResponse::Validate() const {
  if (Error err = checkPresent("Stat", Stat)) return err;
  return checkString("Ip", Ip, kOptional, 7, 15, MatchesIPv4Pattern);
}

std::vector<FieldDescriptor> Token::Fields() { return {{"akey", kRequired, &Akey}, {"jwt", kRequired, &Jwt}}; }
Error Token::Validate() const {
  if (Error err = checkString("Akey", Akey, kRequired, 20, 20)) return err;
  // The minimum of 7 is checked before the pattern. "a.b.c" (5 bytes) fails minLength, while
  // "a.b.c.d" (7 bytes) reaches the pattern and fails on its third dot.
  return checkString("Jwt", Jwt, kRequired, 7, kNoMax, MatchesCompactTokenPattern);
}

std::vector<FieldDescriptor> RouteRequest::Fields() { return {{"ip", kRequired, &Ip}, {"tokens", kRequired, &Tokens}}; }
Error RouteRequest::Validate() const {
  if (Error err = checkString("Ip", Ip, kRequired, 7, 15, MatchesIPv4Pattern)) return err;
  if (Error err = checkPresent("Tokens", Tokens)) return err;
  // Each Token element is validated in turn. The tests expect errors of the form "Validation
  // failed for index N, error ...".
  return Tokens.Validate();
}

std::vector<FieldDescriptor> RouteResponse::Fields() {
  return {{"stat", kRequired, &Stat}, {"hostname", kOptional, &Hostname}, {"akey", kOptional, &Akey}};
}
Error RouteResponse::Validate() const {
  if (Error err = checkPresent("Stat", Stat)) return err;
  // Hostname is never checked; an unset Akey fails because it counts as 0 bytes against a minimum
  // of 20.
  return checkString("Akey", Akey, kOptional, 20, 20);
}

std::vector<FieldDescriptor> WellKnownResponse::Fields() {
  return {{"publicKey", kRequired, &Publickey}, {"akeyMember", kRequired, &Akeymember}};
}
Error WellKnownResponse::Validate() const {
  if (Error err = checkPresent("Publickey", Publickey)) return err;
  return checkPresent("Akeymember", Akeymember);
}

}  // namespace ostra::brokerapiclient
