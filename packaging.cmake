# The Debian packages (scripts/package): the client, and the stand-in service apart, so that the
# stand-in never shadows the real service on a user's desktop; the desktops' own come from their
# folders.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quill-gauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The quill_gauge developers <maintainers@quill-gauge.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian ships stripped programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quill-gauge)
# Each package's description is its own synopsis, then its body; the project's one-line description
# would otherwise go in front of both as their synopsis. CPack indents the body.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "signature counts of an election from the session bus
quill_gauge asks the signature-count service on the D-Bus session bus
(org.brenlow.ElectionQuillGauger) how many signatures each candidate of an
election has collected, and prints the counts of the candidates you pick,
smallest first, on one line: once, or with --listen a fresh line on every
update, the shape that status bars such as waybar, polybar and i3blocks
read. With --notify it also raises a desktop notification per update.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME quill-gauged)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "stand-in signature-count service for quill-gauge
quill_gauged owns org.brenlow.ElectionQuillGauger on the D-Bus session bus
and serves the counts of a text file, announcing each change. It is for
demos and for trying quill_gauge and a status bar; D-Bus activation starts
it on demand. Do not install it where the election's real service runs.")
include(plasma/packaging.cmake)
# Reproducible packages: CPack dates every member of the archives from SOURCE_DATE_EPOCH, which
# it must see when it runs, too.
set(QUILL_GAUGE_CPACK_CONFIG ${CMAKE_BINARY_DIR}/cpack-project-config.cmake)
file(CONFIGURE OUTPUT ${QUILL_GAUGE_CPACK_CONFIG} CONTENT
  "if(\"@QUILL_GAUGE_SOURCE_DATE_EPOCH@\" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} @QUILL_GAUGE_SOURCE_DATE_EPOCH@)
endif()
" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${QUILL_GAUGE_CPACK_CONFIG})
include(${CMAKE_SOURCE_DIR}/gnome/packaging.cmake)
include(CPack)
