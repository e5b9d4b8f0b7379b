# Libraries of the Windows build, from the prefix that
# scripts/windows/build-deps.sh makes (OSTRA_WINDOWS_DEPS): the same target
# names as the Linux build's find_package results, so that package
# CMakeLists link the same way on both systems.
if(NOT OSTRA_WINDOWS_DEPS OR NOT EXISTS ${OSTRA_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "OSTRA_WINDOWS_DEPS must name a prefix made by scripts/windows/build-deps.sh")
endif()
set(_deps ${OSTRA_WINDOWS_DEPS})

find_package(Threads REQUIRED)

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${_deps}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${_deps}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${_deps}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;wldap32")

# Header-only libraries.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

set(GTest_DIR ${_deps}/lib/cmake/GTest)
find_package(GTest REQUIRED CONFIG)
