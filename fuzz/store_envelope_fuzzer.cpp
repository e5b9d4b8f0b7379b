// Fuzzes the store's reading of a record file: the first byte picks the
// store's record types (configuration, keys or relay tokens, optionally with
// a second version), the rest is written as the record file and read with
// DataStore::Get. A record that reads must read back the same after being
// written in the store's own envelope.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/logutil/logger.h"
#include "internal/storage/datastore.h"
#include "internal/storage/records.h"

using namespace ostra;

namespace {

// Dir is the store's directory, made once and removed at exit.
const std::string& Dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/ostra-fuzz-store-XXXXXX";
    fuzz::Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    auto* path = new std::string(tmpl);  // never freed: the exit handler still needs it
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return path;
  }();
  return *dir;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  fuzz::Check(fd >= 0, "open record file");
  fuzz::Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write record file");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t which = in.Byte();
  static const storage::Factory kKinds[] = {storage::v1ABFactory, storage::v1PrivateKeyEntryFactory,
                                            storage::v1Factory};
  std::vector<storage::Factory> factories = {kKinds[which % 3]};
  if (which & 0x10) factories.push_back(kKinds[(which / 3) % 3]);
  Result<storage::DataStore> store = storage::GetDataStore(Dir(), factories, logutil::DiscardLogger());
  fuzz::Check(store.ok(), "open the store");
  const std::string key = "relay.test:8443";
  const std::string path = Dir() + "/" + storage::EncodeKey(key) + ".json";
  WriteFile(path, in.Rest());
  Result<storage::StorableDataPtr> got = store->Get(key);
  if (!got.ok()) return 0;
  fuzz::Check(got.value() != nullptr, "a record read as null");
  const std::string record = got.value()->MarshalJSON();
  // With two different versions the record read may be of either type; the
  // store writes only the current one.
  if (factories.size() == 2 && which % 3 != (which / 3) % 3) return 0;
  // The envelope as the store writes it, for the current version.
  WriteFile(path, "{\"version\":" + std::to_string(factories.size()) + ",\"data\":" + record + "}");
  Result<storage::StorableDataPtr> again = store->Get(key);
  if (!again.ok()) std::fprintf(stderr, "record %s: %s\n", record.c_str(), again.error().Text().c_str());
  fuzz::Check(again.ok(), "a record read from the store does not read back after writing");
  fuzz::Check(again.value()->MarshalJSON() == record, "a record changes across write and read");
  return 0;
}
