// Test support for the store core on every system: a fresh directory per
// test (std::filesystem only), a record type with one string member, and a
// logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/logutil/logger.h"
#include "internal/storage/datastore.h"
#include "internal/storage/lockfile.h"

namespace ostra::testing {

// TokenRecord is a version-1 record {"token":...}.
struct TokenRecord final : storage::StorableData {
  std::string token;
  std::string MarshalJSON() const override { return nlohmann::json{{"token", token}}.dump(); }
  Error UnmarshalJSON(std::string_view text) override {
    try {
      token = nlohmann::json::parse(text).at("token").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      return NewError(e.what());
    }
    return Error();
  }
};

inline Result<storage::StorableDataPtr> TokenFactory() { return storage::StorableDataPtr(std::make_shared<TokenRecord>()); }

inline TokenRecord Token(std::string token) {
  TokenRecord r;
  r.token = std::move(token);
  return r;
}

inline std::string TokenOf(const Result<storage::StorableDataPtr>& r) {
  if (!r) return "<error: " + r.error().Text() + ">";
  auto* e = dynamic_cast<const TokenRecord*>(r->get());
  return e ? e->token : "<other type>";
}

// ReadFileBytes returns a file's bytes ("" when it cannot be read).
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// WriteFileBytes replaces a file's bytes.
inline void WriteFileBytes(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// KeptLines keeps every logged line.
class KeptLines final : public logutil::Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(bytes);
    return Error();
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

class CoreStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("storage-core-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    dir_ = (root_ / "store").string();
    lines_ = std::make_shared<KeptLines>();
    logger_ = std::make_shared<logutil::Logger>(lines_, "", 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  storage::DataStore Store() {
    auto s = storage::GetDataStore(dir_, {TokenFactory}, logger_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : storage::DataStore();
  }
  // InStore returns the path of a file in the store directory.
  std::string InStore(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }
  static std::string ReadFile(const std::string& path) { return ReadFileBytes(path); }
  static void WriteFile(const std::string& path, const std::string& content) { WriteFileBytes(path, content); }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  // Listing returns the names in the store directory, sorted.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // OwnPid returns this process's id as lock files record it.
  int OwnPid() const {
    auto lf = storage::LockFile::New((root_ / "pid.lock").string());
    EXPECT_TRUE(lf.ok());
    EXPECT_FALSE(lf->TryLock());
    int pid = lf->Holder();
    EXPECT_FALSE(lf->Unlock());
    return pid;
  }

  std::filesystem::path root_;
  std::string dir_;
  std::shared_ptr<KeptLines> lines_;
  logutil::LoggerPtr logger_;
};

}  // namespace ostra::testing
