# `cpack -G DEB` builds a Debian package of the installed agent. A package
# must verify site configurations with a real web application's key: one
# built with the development server's key is refused unless
# -DKORVANEL_ALLOW_DEVELOPMENT_KEY=ON, and then says so in its description.
option(KORVANEL_ALLOW_DEVELOPMENT_KEY "Allow packaging a build that uses the development key" OFF)

file(READ ${PROJECT_SOURCE_DIR}/tools/devserver/dev-ed25519-public.b64 korvanel_dev_key)
string(STRIP "${korvanel_dev_key}" korvanel_dev_key)
set(korvanel_development_build OFF)
if(KORVANEL_CONFIG_PUBLIC_KEY STREQUAL korvanel_dev_key)
  set(korvanel_development_build ON)
endif()

# Packaging installs the program only; it need not build the whole test suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanel-desk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvanel Desk maintainers <desk@korvanel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edit files of a web application with local applications")
set(CPACK_PACKAGE_DESCRIPTION "Korvanel Desk sits in the tray and opens files of a web application in\nthe user's own applications, uploading every saved change.")
if(korvanel_development_build)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (development build)")
  set(CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n.\nThis is a development build: it trusts the development server's key.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Debian wants a copyright file and a compressed changelog with every package.
include(GNUInstallDirs)
string(TIMESTAMP korvanel_build_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/changelog
  "korvanel-desk (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- Korvanel Desk maintainers <desk@korvanel.org>  ${korvanel_build_date}\n")
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvanel-desk)
# The manual page, compressed as Debian wants it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/korvanel-desk.1)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/korvanel-desk.1
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/korvanel-desk.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/korvanel-desk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-mime registers the handler per user; update-desktop-database (in
# desktop-file-utils) lists it in the system's cache from the maintainer
# scripts, which Debian does not install by default.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, desktop-file-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The refusal runs when a package is made, so that development builds and
# the tests configure as before.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KorvanelPackageCheck.cmake)
if(korvanel_development_build AND NOT KORVANEL_ALLOW_DEVELOPMENT_KEY)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "message(FATAL_ERROR \"This build verifies site configurations with the DEVELOPMENT key. \"\n"
    "  \"Configure with -DKORVANEL_CONFIG_PUBLIC_KEY=<the web application's key>, or with \"\n"
    "  \"-DKORVANEL_ALLOW_DEVELOPMENT_KEY=ON to package a development build.\")\n")
else()
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "")
endif()
include(CPack)
