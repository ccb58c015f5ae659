# `cmake --install` into STAGE as DESTDIR puts the executable at EXPECTED
# (the prefix's bin folder) and nothing else; the installed program runs.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}" ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
if(NOT "/${installed}" STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "installed: '${installed}', expected only '${EXPECTED}'")
endif()

set(program "${STAGE}${EXPECTED}")
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${program}" UNRESOLVED_DEPENDENCIES_VAR unresolved
     RESOLVED_DEPENDENCIES_VAR resolved POST_EXCLUDE_REGEXES "^/lib" "^/usr/lib")
if(unresolved OR resolved)
  message(FATAL_ERROR "needs libraries from outside the system's folders: ${unresolved} ${resolved}")
endif()

execute_process(COMMAND "${program}" --help RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "Usage:  VIRP TUIO \\[OPTIONS\\]")
  message(FATAL_ERROR "the installed program's --help ended with ${result}:\n${output}")
endif()
