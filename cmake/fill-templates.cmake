# Fills the templates that name install paths, for one install prefix, into a folder:
#   cmake -DSOURCE_DIR=… -DOUT=… -DPREFIX=… -DVERSION=… -DDATE=… -DBINDIR=… -DDATADIR=…
#         -P fill-templates.cmake
# BINDIR and DATADIR are relative to PREFIX. Manual pages come out compressed, without
# a name or time stamp, as Debian's tools make them.
include(${CMAKE_CURRENT_LIST_DIR}/install-dirs.cmake)
quill_gauge_install_dirs("${PREFIX}" "${DATADIR}")
set(PROJECT_VERSION ${VERSION})
set(QUILL_GAUGE_DATE ${DATE})
set(QUILL_GAUGE_BINDIR ${PREFIX}/${BINDIR})
set(QUILL_GAUGE_DATADIR ${PREFIX}/${DATADIR})
set(QUILL_GAUGE_UNITDIR ${PREFIX}/${quill_gauge_unitdir})
foreach(template doc/quill_gauge.1 doc/quill_gauged.1 data/org.brenlow.ElectionQuillGauger.service
                 data/quill_gauged.service)
  get_filename_component(name ${template} NAME)
  configure_file(${SOURCE_DIR}/${template}.in ${OUT}/${name} @ONLY)
endforeach()
foreach(page quill_gauge.1 quill_gauged.1)
  execute_process(COMMAND gzip -9nf ${OUT}/${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
