# The packages that build for Windows so far, in dependency order. A package
# joins this list once its OS code has *_windows.cpp files beside the Linux
# ones.
set(OSTRA_WINDOWS_PACKAGES
  internal/base
  internal/config
  internal/logutil
  tests/support
  internal/evloop
  html
  internal/httpserver
  tools/devcerts
  brokerapiclient
  internal/broker
  internal/storage
  tools/fakezpx
  internal/zpxclient
)
foreach(pkg ${OSTRA_WINDOWS_PACKAGES})
  add_subdirectory(${PROJECT_SOURCE_DIR}/${pkg})
endforeach()

# windows-tests.txt: one test executable a line, for scripts/windows/test-wine.sh.
get_property(_tests GLOBAL PROPERTY OSTRA_CROSS_TESTS)
set(_files "")
foreach(t ${_tests})
  string(APPEND _files "$<TARGET_FILE:${t}>\n")
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/windows-tests.txt CONTENT "${_files}")
