// Private temporary directories for tests, made with std::filesystem so that
// they work the same on every system.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "brokerapiclient/testing/command.h"

namespace ostra::testing {

std::string TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With no usable temporary directory, no test can run, so the program aborts.
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) abort();
  std::random_device random;
  // Names are random, so create_directory returning false means the name was taken, and another
  // name is tried. After 100 tries the program gives up.
  for (int attempt = 0; attempt < 100; attempt++) {
    char name[32];
    std::snprintf(name, sizeof name, "ostra-test-%08x", unsigned(random()));
    const fs::path dir = base / name;
    if (fs::create_directory(dir, ec)) {
      // owner_all with replace leaves the directory readable only by its owner (mode 0700).
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) abort();
      return dir.string();
    }
  }
  abort();
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // A directory that is already gone is not an error for remove_all.
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    std::fprintf(stderr, "RemoveTree %s: %s\n", dir.c_str(), ec.message().c_str());
    abort();
  }
}

}  // namespace ostra::testing
