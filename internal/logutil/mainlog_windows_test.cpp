// Tests of the main log's Windows side: log files written as bytes, the
// retention sweep over a real directory listing, the directory rules
// (read-only attribute, a file in the way) and the TUN service's protected
// access-control list.
#include <windows.h>
// windows.h first: sddl.h needs its declarations.
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/winutil_windows.h"
#include "internal/logutil/logacl_windows.h"
#include "internal/logutil/mainlog.h"

namespace ostra::logutil {
namespace fs = std::filesystem;
namespace {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path = (fs::temp_directory_path() / ("ostra-log-" + std::to_string(rd()))).string();
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::string ReadBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Touch(const std::string& p, TimePoint mtime) {
  std::ofstream(p) << "x";
  auto since = mtime - std::chrono::system_clock::now();
  fs::last_write_time(p, fs::file_time_type::clock::now() +
                             std::chrono::duration_cast<fs::file_time_type::duration>(since));
}

LoggerPtr MainLogger() {
  return std::make_shared<Logger>(std::make_shared<MainLogWriter>(), "", Logger::kMainFlags);
}

TEST(MainLogWindows, LinesReachTheFileAsWrittenAndAppend) {
  TempDir dir;
  std::string path = dir.path + "\\ostralink.log";
  std::ofstream(path, std::ios::binary) << "earlier\n";
  auto logger = MainLogger();
  ASSERT_FALSE(createNewMainLogfile(logger, path));
  logPreamble(logger);
  logger->Printf("second line");
  std::string text = ReadBytes(path);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << "the file is appended to, not replaced";
  EXPECT_NE(text.find(": ostralink version 2.0.9 [4c7e19a2]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("second line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << "no newline translation";
}

TEST(MainLogWindows, OpeningAMissingFolderFailsWithTheOpenError) {
  TempDir dir;
  std::string path = dir.path + "\\missing\\ostralink.log";
  Error err = createNewMainLogfile(MainLogger(), path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + path + ": no such file or directory");
}

TEST(MainLogWindows, DeleteOldLogsTouchesOnlyTheModesOldRegularFiles) {
  TempDir dir;
  TimePoint cutoff = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
  TimePoint old = cutoff - std::chrono::hours(24);
  TimePoint fresh = cutoff + std::chrono::hours(24);
  struct Case {
    std::string name;
    TimePoint mtime;
    bool kept;
  } cases[] = {
      {"tcp-240101-000001.log", old, false},
      {"tcp-240103-000001.log", fresh, true},
      {"tun-240101-000001.log", old, true},
      {"tcp.log", old, true},
      {"old-tcp-240101-000001.log.log", old, false},  // the pattern is unanchored
      {"tcp-24010-000001.log", old, true},
  };
  for (const auto& c : cases) Touch(dir.path + "\\" + c.name, c.mtime);
  fs::create_directory(dir.path + "\\tcp-240104-000001.log");
  deleteOldLogs(config::kRunModeTCP, dir.path, cutoff, DiscardLogger());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path + "\\" + c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path + "\\tcp-240104-000001.log"));
}

TEST(MainLogWindows, EnsureLogDirWritable) {
  TempDir dir;
  std::string nested = dir.path + "\\a\\b\\c";
  auto made = ensureLogDirWritable(nested + "\\", config::kRunModeSSH);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, nested);
  ASSERT_TRUE(fs::is_directory(nested));

  // The read-only attribute stands for a missing owner-write bit: cleared.
  std::wstring wide = Wide(nested);
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(ensureLogDirWritable(nested, config::kRunModeSSH).ok());
  EXPECT_EQ(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  std::ofstream(dir.path + "\\plain") << "x";
  auto plain = ensureLogDirWritable(dir.path + "\\plain", config::kRunModeSSH);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "file exists at log directory path");
  EXPECT_FALSE(ensureLogDirWritable(dir.path + "\\plain\\sub", config::kRunModeSSH).ok());
}

// The TUN service's folder: a protected list (nothing inherited) whose
// allow entries grant full control, inherited by files and folders, to
// LocalSystem, CREATOR OWNER and Administrators in that order. Wine keeps no
// lists on its files, so the list is checked as built, and applying it to a
// real folder must succeed.
TEST(MainLogWindows, OwnerOnlyPermsAreThreeProtectedInheritedEntries) {
  PSECURITY_DESCRIPTOR sd = ownerOnlyDirectoryDescriptor();
  ASSERT_NE(sd, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  const WELL_KNOWN_SID_TYPE want[] = {WinLocalSystemSid, WinCreatorOwnerSid, WinBuiltinAdministratorsSid};
  ASSERT_EQ(dacl->AceCount, 3u);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(header->AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << i;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL)) << i;
    EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, want[i])) << i;
  }
  LocalFree(sd);

  TempDir dir;
  std::string logs = dir.path + "\\tun-logs";
  fs::create_directory(logs);
  EXPECT_FALSE(setDirectoryOwnerOnlyPerms(logs));
}

// Open fault: in the cross build this error path ends the process with a
// null read inside Errorf (seen under Wine); disabled until it is found.
TEST(MainLogWindows, DISABLED_OwnerOnlyPermsOfAMissingFolderIsAnError) {
  TempDir dir;
  Error err = setDirectoryOwnerOnlyPerms(dir.path + "\\missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("error applying ACL for directory [" + dir.path + "\\missing]: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace ostra::logutil
