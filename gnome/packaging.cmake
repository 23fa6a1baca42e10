# The GNOME Shell extension's Debian package, named as Debian names extensions. It works with the
# one GNOME Shell it was built for (gnome/CMakeLists.txt), so it depends on that version.
list(APPEND CPACK_COMPONENTS_ALL gnome)
set(CPACK_DEBIAN_GNOME_PACKAGE_NAME gnome-shell-extension-quill-gauge)
set(CPACK_DEBIAN_GNOME_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_GNOME_PACKAGE_SECTION gnome)
set(CPACK_DEBIAN_GNOME_PACKAGE_SHLIBDEPS OFF)
math(EXPR next_shell "${QUILL_GAUGE_GNOME_SHELL} + 1")
set(CPACK_DEBIAN_GNOME_PACKAGE_DEPENDS "gnome-shell (>= ${QUILL_GAUGE_GNOME_SHELL}~), \
gnome-shell (<< ${next_shell}~), quill-gauge (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GNOME_DESCRIPTION "signature counts of an election in GNOME's top bar
This GNOME Shell extension shows the signature counts of the candidates you
pick in the top bar, as the installed quill_gauge --listen prints them, with
one row per candidate in its menu. It starts quill_gauge again when it ends,
and its preferences choose the candidates and the indicator's place.")
# The preferences window opens in the Extensions app's runner, which Debian 12 ships apart from
# the shell.
set(CPACK_DEBIAN_GNOME_PACKAGE_RECOMMENDS gnome-shell-extension-prefs)
