// Tests of the Windows file layer: bytes read back unchanged, errors with
// the same texts and errno values as on Linux, directory trees made with
// either separator.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"

namespace ostra {
namespace {

// Each test gets its own new temporary directory, which TearDown removes with everything in it.
class FsutilWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps concurrent test runs from sharing one directory.
    dir_ = std::filesystem::temp_directory_path() / ("fsutil-test-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// These errno values must give the same lower-case words as the Linux build, so that error texts
// match on both systems.
TEST(ErrnoTextTest, TextsMatchTheLinuxBuild) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
}

TEST_F(FsutilWindowsTest, ReadFileReturnsTheBytesUntranslated) {
  // The bytes cover CRLF, a bare LF, 0x1A and NUL, which text-mode I/O could alter. The literal
  // constructor stops at the first NUL, so the final NUL is pushed separately.
  std::string bytes = "line\r\nnext\nend\x1a\0tail";
  bytes.push_back('\0');
  {
    // Binary mode writes the bytes unchanged. The inner scope closes the file before ReadFile
    // opens it.
    std::ofstream out(Path("data"), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto got = ReadFile(Path("data"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, bytes);
}

// The Win32 "not found" error must become ENOENT, which IsNotExist detects, with the same text
// Linux gives.
TEST_F(FsutilWindowsTest, ReadFileOfAMissingFileIsNotExist) {
  auto got = ReadFile(Path("missing"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().Text(), "open " + Path("missing") + ": no such file or directory");
}

TEST_F(FsutilWindowsTest, MkdirAllMakesEveryMissingParentWithEitherSeparator) {
  // The paths mix both separators, and one ends with a separator that must be trimmed. The second
  // call checks that an existing directory is no error.
  for (const std::string sub : {"a/b/c", "d\\e\\f", "g/h\\i/"}) {
    std::string path = dir_.string() + "\\" + sub;
    ASSERT_FALSE(MkdirAll(path, 0700)) << path;
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    EXPECT_FALSE(MkdirAll(path, 0700)) << "an existing directory is fine: " << path;
  }
}

// A file in the way gives ENOTDIR. A path below a file only has to fail; its errno is not checked.
TEST_F(FsutilWindowsTest, MkdirAllOverAFileIsNotADirectory) {
  std::ofstream(Path("file")) << "x";
  Error err = MkdirAll(Path("file"), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  err = MkdirAll(Path("file") + "\\below", 0700);
  ASSERT_TRUE(err);
}

// Forward slashes become backslashes, "." and ".." resolve, and trailing separators go. "C:\\"
// keeps its separator because it is the root.
TEST(AbsPathWindowsTest, DropsTrailingSeparatorsButKeepsTheRoot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\a\\b\\", "C:\\a\\b"},
      {"C:/a/b/", "C:\\a\\b"},
      {"C:\\a\\.\\c\\..\\b", "C:\\a\\b"},
      {"C:\\", "C:\\"},
  };
  for (const auto& c : cases) {
    auto got = AbsPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace ostra
