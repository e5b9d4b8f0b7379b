// Path cleaning and joining; the file operations are in fsutil_<os>.cpp.
#include "internal/base/fsutil.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/oserror.h"

namespace ostra {

// An empty path yields the working directory itself. Either call failing is reported as a "getwd"
// PathErr.
Result<std::string> AbsPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = path.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(path, ec);
  if (ec) return PathErr("getwd", path, ec.value());
  // lexically_normal resolves "." and ".." as text only, and it also turns separators into the
  // preferred one.
  std::string clean = p.lexically_normal().string();
  // Trailing separators go, the root ("/", "C:\\") stays.
  const size_t root = p.root_path().string().size();
  // The floor of 1 keeps "/" from shrinking to "". A root of "C:\\" has length 3, so it is kept
  // whole.
  while (clean.size() > std::max<size_t>(root, 1) &&
         (clean.back() == '/' || clean.back() == std::filesystem::path::preferred_separator)) {
    clean.pop_back();
  }
  return clean;
}

// "a/" + "b" and "a" + "b" both give "a/b". An empty dir returns name unchanged.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// For "/a/b/", the trailing slash is dropped, the last slash is at index 2, and the result is
// "/a". "a" gives "." and "/a" gives "/".
std::string DirName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace ostra
