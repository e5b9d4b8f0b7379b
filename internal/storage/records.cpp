// JSON forms of the version-1 records. Members that are missing stay
// empty, unknown members are ignored, members of the wrong type fail.
#include "internal/storage/records.h"

#include <nlohmann/json.hpp>

#include "brokerapiclient/encoding.h"
#include "internal/base/format.h"

namespace ostra::storage {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8; invalid
// UTF-8 in a string is replaced rather than throwing, so marshalling never fails.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Result<json> parse(std::string_view text) {
  // Text nested too deeply is refused with CheckJSONDepth's error before nlohmann parses it.
  if (Error err = brokerapiclient::CheckJSONDepth(text)) return err;
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return NewError(e.what());
  }
}

// readStrings copies string members of an object into fields.
Error readStrings(std::string_view text, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  // A top-level null succeeds and leaves every field as it was, like an object with no members.
  if (doc->is_null()) return Error();
  if (!doc->is_object()) return Errorf("json: cannot unmarshal %s into a record", std::string(doc->type_name()));
  for (const auto& [key, field] : fields) {
    auto it = doc->find(key);
    // Null members are skipped like missing ones, so {"type":null,"url":"u"} sets only url.
    if (it == doc->end() || it->is_null()) continue;
    // Fields copied earlier in the list stay written when a later member fails.
    if (!it->is_string()) return Errorf("json: record member %q is not a string", key);
    *field = it->get<std::string>();
  }
  return Error();
}

}  // namespace

std::string jsonV1ABEntry::MarshalJSON() const {
  ordered_json j;
  j["type"] = type;
  j["url"] = url;
  return dump(j);
}

Error jsonV1ABEntry::UnmarshalJSON(std::string_view text) { return readStrings(text, {{"type", &type}, {"url", &url}}); }

std::string jsonV1PrivateKeys::MarshalJSON() const {
  // Starting from an explicit array makes an empty list marshal as "[]" rather than null.
  ordered_json j = ordered_json::array();
  for (const auto& e : entries) j.push_back(broker::ToJSON(e));
  return dump(j);
}

Error jsonV1PrivateKeys::UnmarshalJSON(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return Error();
  // A null document keeps the current entries; the list is cleared only once the text is known to
  // be an array.
  if (!doc->is_array()) return Errorf("json: cannot unmarshal %s into a key list", std::string(doc->type_name()));
  entries.clear();
  for (const auto& item : *doc) {
    auto e = broker::FromJSON(item);
    // On a bad item, entries keeps the items decoded before it.
    if (!e) return e.error();
    entries.push_back(std::move(*e));
  }
  return Error();
}

std::string jsonV1RelayEntry::MarshalJSON() const {
  ordered_json j;
  j["token"] = token;
  return dump(j);
}

Error jsonV1RelayEntry::UnmarshalJSON(std::string_view text) { return readStrings(text, {{"token", &token}}); }

// Each factory returns a new, empty record of one type.
Result<StorableDataPtr> v1ABFactory() { return StorableDataPtr(std::make_shared<jsonV1ABEntry>()); }
Result<StorableDataPtr> v1PrivateKeyEntryFactory() { return StorableDataPtr(std::make_shared<jsonV1PrivateKeys>()); }
Result<StorableDataPtr> v1Factory() { return StorableDataPtr(std::make_shared<jsonV1RelayEntry>()); }

}  // namespace ostra::storage
