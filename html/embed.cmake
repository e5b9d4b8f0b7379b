# Turns page files into a C++ source that holds their bytes.
# Usage: cmake -DOUT=<file.cpp> -DROOT=<repo root> -DFILES="a;b" -P embed.cmake
# Each file is stored under its path relative to ROOT (for example "html/base.gohtml").
set(body "")
set(table "")
set(i 0)
foreach(f ${FILES})
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
  file(RELATIVE_PATH rel "${ROOT}" "${f}")
  string(APPEND body "const char kFile${i}[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from the page files by html/embed.cmake; do not edit.
#include \"html/embedded.h\"

namespace ostra::html {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return std::span<const EmbeddedFile>(kFiles); }

}  // namespace ostra::html
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
