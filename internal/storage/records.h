// The version-1 record types of the typed stores and their JSON forms.
#pragma once

#include <string>
#include <vector>

#include "internal/broker/key_entry.h"
#include "internal/storage/datastore.h"

namespace ostra::storage {

// jsonV1ABEntry: {"type":...,"url":...}.
struct jsonV1ABEntry final : StorableData {
  std::string type, url;
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
};

// jsonV1PrivateKeys: a JSON array of key entries ("[]" when empty).
struct jsonV1PrivateKeys final : StorableData {
  std::vector<broker::BrokerPrivateKeyEntry> entries;
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
};

// jsonV1RelayEntry: {"token":...}.
struct jsonV1RelayEntry final : StorableData {
  std::string token;
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
};

Result<StorableDataPtr> v1ABFactory();
Result<StorableDataPtr> v1PrivateKeyEntryFactory();
Result<StorableDataPtr> v1Factory();

}  // namespace ostra::storage
