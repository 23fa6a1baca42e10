# Included at install time: picks the templates filled at build time for this prefix, or fills
# them into a private folder for a prefix that the build did not know (quill_gauge_filled), and
# sets the folders that depend on the prefix. quill_gauge_filled_done() removes a private folder.
include(${quill_gauge_source_dir}/cmake/install-dirs.cmake)
quill_gauge_install_dirs("${CMAKE_INSTALL_PREFIX}" "${quill_gauge_datadir}")
set(quill_gauge_private_fill "")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quill_gauge_filled ${quill_gauge_filled_dir}/usr)
elseif(CMAKE_INSTALL_PREFIX STREQUAL quill_gauge_configured_prefix)
  set(quill_gauge_filled ${quill_gauge_filled_dir}/configured)
else()
  if(DEFINED ENV{TMPDIR})
    set(temp $ENV{TMPDIR})
  else()
    set(temp /tmp)
  endif()
  # Made with mktemp, so that no other user can have put a folder or a link in its place first.
  execute_process(COMMAND mktemp -d ${temp}/quill_gauge-install-XXXXXXXX
    OUTPUT_VARIABLE quill_gauge_filled OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(quill_gauge_private_fill ${quill_gauge_filled})
  execute_process(COMMAND ${quill_gauge_fill_command} -DPREFIX=${CMAKE_INSTALL_PREFIX}
    -DOUT=${quill_gauge_filled} -P ${quill_gauge_source_dir}/cmake/fill-templates.cmake
    COMMAND_ERROR_IS_FATAL ANY)
endif()

function(quill_gauge_filled_done)
  if(quill_gauge_private_fill)
    file(REMOVE_RECURSE ${quill_gauge_private_fill})
  endif()
endfunction()
