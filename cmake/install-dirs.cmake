# Folders whose place depends on the install prefix, relative to it; `datadir` is relative too.
# /usr keeps Debian's places. Any other prefix (/usr/local, ~/.local) takes the data folder,
# which systemd searches for user units ($XDG_DATA_HOME/systemd/user and those of
# $XDG_DATA_DIRS), and zsh's site-functions, which is on zsh's default fpath for /usr/local.
function(quill_gauge_install_dirs prefix datadir)
  if(prefix STREQUAL "/usr")
    set(quill_gauge_unitdir lib/systemd/user PARENT_SCOPE)
    set(quill_gauge_zshdir ${datadir}/zsh/vendor-completions PARENT_SCOPE)
  else()
    set(quill_gauge_unitdir ${datadir}/systemd/user PARENT_SCOPE)
    set(quill_gauge_zshdir ${datadir}/zsh/site-functions PARENT_SCOPE)
  endif()
endfunction()
