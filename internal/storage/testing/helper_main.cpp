// storage_test_helper: worker processes for the multi-process store tests.
//   incr <dir> <key> <ms>   compare-and-set increments of a relay token for
//                           <ms> milliseconds; prints how many succeeded
//   hold <dir> <key>        takes the key's lock, prints "locked", never returns
//   write <dir> <key>       rewrites the key's record with records of varying size forever
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/storage/records.h"
#include "internal/storage/stores.h"

using namespace ostra;
using namespace ostra::storage;

namespace {

int incr(const std::string& dir, const std::string& key, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long done = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto store = GetRelayDataStore(dir, nullptr);
    if (!store) return 2;
    auto token = store->GetToken(key);
    if (!token) return 3;
    long value = std::stol(*token);
    Error err = store->SetTokenSafe(key, *token, std::to_string(value + 1));
    if (!err) {
      done++;
    } else if (!Is(err, ErrTransactionFailed)) {
      fprintf(stderr, "incr: %s\n", err.Text().c_str());
      return 4;
    }
  }
  printf("%ld\n", done);
  return 0;
}

int hold(const std::string& dir, const std::string& key) {
  auto store = GetDataStore(dir, {v1Factory}, nullptr);
  if (!store) return 2;
  jsonV1RelayEntry record;
  record.token = "held";
  // The validator runs under the key's lock: announce it and stay there.
  store->Set(key, [](const StorableDataPtr&) {
    printf("locked\n");
    fflush(stdout);
    for (;;) pause();
    return true;
  }, record);
  return 5;
}

int write(const std::string& dir, const std::string& key) {
  auto store = GetRelayDataStore(dir, nullptr);
  if (!store) return 2;
  for (long i = 0;; i++) {
    // Sizes from a few bytes to ~200 KB, so that a kill can land mid-write.
    std::string token(size_t((i * 7919) % 200000), char('a' + i % 26));
    if (Error err = store->SetToken(key, token)) return 3;
    if (i == 0) {
      printf("writing\n");
      fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  std::string mode = argv[1];
  if (mode == "incr" && argc == 5) return incr(argv[2], argv[3], atoi(argv[4]));
  if (mode == "hold") return hold(argv[2], argv[3]);
  if (mode == "write") return write(argv[2], argv[3]);
  return 64;
}
