# Writes OUT: the entry point TEMPLATE with its @CORE@ line replaced by the shared code of CORE,
# so that the code both module formats share is written once.
cmake_minimum_required(VERSION 3.25)
file(READ ${TEMPLATE} template)
file(READ ${CORE} core)
string(REPLACE "@CORE@\n" "${core}" assembled "${template}")
if(assembled STREQUAL template)
  message(FATAL_ERROR "${TEMPLATE} has no @CORE@ line")
endif()
file(WRITE ${OUT} "${assembled}")
