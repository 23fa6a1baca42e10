# Debian's hardening flags, as dpkg-buildflags gives them to packages with hardening=+all, go
# in front of the user's own CXXFLAGS and LDFLAGS, so that a flag set by the user still wins. Its
# optimization, debug and path-map flags are left to the build type and to the project's own path
# maps.
# Stack-clash protection and CET came to dpkg-buildflags after Debian 12's dpkg: added where the
# compiler takes them. The caller's own DEB_BUILD_MAINT_OPTIONS comes after hardening=+all, so
# that what it turns off stays off; and a fortification level that the caller's flags set (a
# distribution's -Wp,-D_FORTIFY_SOURCE=3) is the one used, as a second definition would only
# warn that it redefines the first.
option(QUILL_GAUGE_HARDENING "Build with Debian's hardening flags" ON)
if(QUILL_GAUGE_HARDENING)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    set(caller_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
    set(hardening_compile "")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=CPPFLAGS --unset=CXXFLAGS --unset=LDFLAGS
          --unset=DEB_BUILD_OPTIONS
          "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
          ${DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(g|O.*|f(file|debug|macro)-prefix-map=.*)$")
      # Fortification wants optimization (glibc warns without it), and the caller's level wins.
      if(CMAKE_BUILD_TYPE STREQUAL Debug OR caller_flags MATCHES "_FORTIFY_SOURCE")
        list(FILTER flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
      endif()
      if(kind STREQUAL LDFLAGS)
        set(hardening_link ${flags})
      else()
        list(APPEND hardening_compile ${flags})
      endif()
    endforeach()
    include(CheckCXXCompilerFlag)
    foreach(flag -fstack-clash-protection -fcf-protection)
      string(MAKE_C_IDENTIFIER "HAVE${flag}" have)
      check_cxx_compiler_flag(${flag} ${have})
      if(${have} AND NOT flag IN_LIST hardening_compile)
        list(APPEND hardening_compile ${flag})
      endif()
    endforeach()
    list(JOIN hardening_compile " " hardening_compile)
    list(JOIN hardening_link " " hardening_link)
    set(CMAKE_CXX_FLAGS "${hardening_compile} ${CMAKE_CXX_FLAGS}")
    set(CMAKE_EXE_LINKER_FLAGS "${hardening_link} ${CMAKE_EXE_LINKER_FLAGS}")
    set(CMAKE_SHARED_LINKER_FLAGS "${hardening_link} ${CMAKE_SHARED_LINKER_FLAGS}")
  else()
    message(STATUS "dpkg-buildflags (dpkg-dev) is missing: building without hardening flags")
  endif()
endif()
