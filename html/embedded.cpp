// Lookup of the page files compiled into the executable.
#include "html/embedded.h"

namespace ostra::html {

std::optional<std::string_view> ReadEmbedded(std::string_view path) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace ostra::html
