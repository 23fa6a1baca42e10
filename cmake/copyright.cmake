# The Debian copyright file of each package says what its program holds: with the static runtime,
# also the libraries linked into it, under their own licenses. quill_gauge_copyright(PROGRAM
# STATIC OUT) fills doc/copyright.in for /usr/bin/PROGRAM into OUT.

set(quill_gauge_gcc_runtime_license [[
License: GPL-3+ with GCC-Runtime-Library-3.1 exception
 The GNU C++ library and GCC's low-level runtime library are free software under the GNU
 General Public License, version 3 or later, with the GCC Runtime Library Exception,
 version 3.1, which permits linking them into programs under any license.
 .
 On Debian systems the GPL is in /usr/share/common-licenses/GPL-3.]])
set(quill_gauge_unistring_license [[
License: LGPL-3+
 GNU libunistring is free software under the GNU Lesser General Public License, version 3
 or later. Static linking is permitted: the complete source of quill_gauge is public, so
 users can relink it against a modified libunistring.
 .
 On Debian systems the LGPL is in /usr/share/common-licenses/LGPL-3.]])

function(quill_gauge_copyright program static out)
  if(NOT static)
    set(linking "/usr/bin/${program} links all its libraries dynamically (libsystemd, GNU
 libunistring, the C and C++ runtimes): those come with their own packages and copyright
 files.")
    set(binary "")
    set(licenses "")
  elseif(program STREQUAL quill_gauge)
    set(linking [[
/usr/bin/quill_gauge links libstdc++ and libgcc (GCC's runtime) and GNU
 libunistring (case mapping, UTF-8 checks) statically, because loading the shared
 libraries costs more at every start than a one-shot run's own work. It links libsystemd and the GNU C library
 dynamically: those come with their own packages and copyright files.]])
    set(binary [[

Files: usr/bin/quill_gauge
Copyright: 2026 The quill_gauge developers
 Free Software Foundation, Inc. (libstdc++, libgcc, GNU libunistring)
License: Expat and GPL-3+ with GCC-Runtime-Library-3.1 exception and LGPL-3+
Comment: The program's own code is under the Expat license; the GCC runtime is under the
 GPL with the GCC Runtime Library Exception; GNU libunistring, offered under the LGPL-3+
 or the GPL-2+, is used here under the LGPL-3+.
]])
    set(licenses "\n\n${quill_gauge_gcc_runtime_license}\n\n${quill_gauge_unistring_license}")
  else()
    set(linking [[
/usr/bin/quill_gauged links GNU libunistring statically, and only for checking
 and decoding UTF-8 (u8_check, u8_mbtouc). It links libsystemd, libstdc++ and the GNU C
 library dynamically: those come with their own packages and copyright files.]])
    set(binary [[

Files: usr/bin/quill_gauged
Copyright: 2026 The quill_gauge developers
 Free Software Foundation, Inc. (GNU libunistring)
License: Expat and LGPL-3+
Comment: The program's own code is under the Expat license; GNU libunistring, offered
 under the LGPL-3+ or the GPL-2+, is used here under the LGPL-3+.
]])
    set(licenses "\n\n${quill_gauge_unistring_license}")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/doc/copyright.in ${out} @ONLY)
endfunction()
