# The Debian package of ostralink, made by CPack ("make package").
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostralink)
set(CPACK_PACKAGE_VERSION ${OSTRA_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "access TCP services behind an authenticating relay")
set(CPACK_PACKAGE_DESCRIPTION
  "ostralink carries TCP byte streams to internal hosts through an authenticating relay over a WebSocket tunnel that survives reconnections. It works as an SSH proxy command, and transparently through a TUN service and a per-user TCP proxy run by systemd.")
set(CPACK_PACKAGE_CONTACT "ostralink developers <ostralink@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The executable goes into the package without its symbols (as the install
# rule's "strip" would leave it).
set(CPACK_STRIP_FILES ON)
# Only what the install rules of packaging/ name goes into the package.
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
