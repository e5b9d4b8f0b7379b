// Test support for the store tests: a fresh directory per test, file
// helpers, and a logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "brokerapiclient/testing/command.h"
#include "internal/storage/testing/core_fixture.h"
#include "internal/logutil/logger.h"

namespace ostra::testing {

// LineCollector keeps every logged line.
using LineCollector = KeptLines;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir();
    dir_ = root_ + "/store";
    lines_ = std::make_shared<LineCollector>();
    logger_ = std::make_shared<logutil::Logger>(lines_, "", 0);
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    RunTool({"rm", "-rf", root_});
  }
  static std::string ReadFile(const std::string& path) { return ReadFileBytes(path); }
  static void WriteFile(const std::string& path, const std::string& content) { WriteFileBytes(path, content); }
  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  static int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
  // Listing returns the names in the store directory, sorted.
  std::vector<std::string> Listing() {
    std::string out = RunTool({"ls", "-A", dir_});
    std::vector<std::string> names;
    std::stringstream ss(out);
    for (std::string n; std::getline(ss, n);) names.push_back(n);
    return names;
  }

  std::string root_, dir_;
  std::shared_ptr<LineCollector> lines_;
  logutil::LoggerPtr logger_;
};

}  // namespace ostra::testing
