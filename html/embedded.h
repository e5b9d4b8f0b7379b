// The page files of this folder, compiled into the executable at build time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ostra::html {

// EmbeddedFile is one page file and its bytes.
struct EmbeddedFile {
  std::string_view path;  // relative to the repository root, e.g. "html/base.gohtml"
  std::string_view data;
};

// EmbeddedFiles lists every page file compiled in (generated source).
std::span<const EmbeddedFile> EmbeddedFiles();

// ReadEmbedded returns the bytes of one page file, or nullopt when it is not compiled in.
std::optional<std::string_view> ReadEmbedded(std::string_view path);

}  // namespace ostra::html
