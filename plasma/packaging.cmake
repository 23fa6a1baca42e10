# The widget's package, when it is built: for the Plasma of the release it is built on, which
# its dependencies name.
if(QUILL_GAUGE_PLASMA)
  list(APPEND CPACK_COMPONENTS_ALL plasma)
  set(CPACK_DEBIAN_PLASMA_PACKAGE_NAME plasma-widget-quill-gauge)
  set(CPACK_DEBIAN_PLASMA_PACKAGE_SECTION kde)
  if(QUILL_GAUGE_PLASMA STREQUAL 5)
    set(qml_modules "plasma-framework (>= 5.103), qml-module-org-kde-kirigami2,
      qml-module-qtquick-layouts, qml-module-qtquick-controls2")
  else()
    set(qml_modules "libplasma6 (>= 6.0), qml6-module-org-kde-kirigami,
      qml6-module-qtquick-layouts, qml6-module-qtquick-controls")
  endif()
  string(REGEX REPLACE "\n *" " " qml_modules "${qml_modules}")
  set(CPACK_DEBIAN_PLASMA_PACKAGE_DEPENDS "quill-gauge (= ${PROJECT_VERSION}), ${qml_modules}")
  set(CPACK_DEBIAN_PLASMA_DESCRIPTION "KDE Plasma widget for the signature counts of quill-gauge
This panel widget shows the line of quill_gauge --listen: the signature
counts of the candidates you pick, fresh on every update of the
signature-count service, cut with an ellipsis when long. Its popup has a
row per candidate and the client's last error; its settings page takes
the names, --left and --short. When the client ends, the widget shows
that it waits and starts it again 10 s later.")
endif()
