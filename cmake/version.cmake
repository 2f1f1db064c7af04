# The grammar of a release version, as the program reads its own (semver::parse_release):
# MAJOR.MINOR.PATCH and nothing more, each number without leading zeros and within 64 bits.
#
# Included after project(): refuses a project(VERSION) the program would refuse to start with
# (1.0.035, 1.0, 1.0.31.2), so such a build is never made. Run as a script,
#   cmake -DVERSION_FILE=<file> -P cmake/version.cmake
# it checks the exact bytes of a file, which must be a release version and one line feed, and
# fails (exit status 1) otherwise; scripts/start-check reads a program's answer to --version with
# it. The text is read from a file because CMake cuts the blanks off the end of a -D value: a
# version "1.0.32 " given as -DVERSION would be checked as "1.0.32".
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
function(talvenmir_release_version text out)
  set(ok FALSE)
  if("${text}" MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    set(ok TRUE)
    foreach(n IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
      string(LENGTH "${n}" digits)
      if(digits GREATER 20 OR (digits EQUAL 20 AND "${n}" STRGREATER "18446744073709551615"))
        set(ok FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()
cmake_policy(POP)

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  if(NOT DEFINED VERSION_FILE)
    message(FATAL_ERROR "usage: cmake -DVERSION_FILE=<file> -P cmake/version.cmake")
  endif()
  file(READ "${VERSION_FILE}" said)
  file(SIZE "${VERSION_FILE}" size)
  set(version_ok FALSE)
  if("${said}" MATCHES "^([^\n]*)\n$")
    set(version "${CMAKE_MATCH_1}")
    talvenmir_release_version("${version}" version_ok)
    # The match ends at a NUL byte: the version and its line feed must be the whole file.
    string(LENGTH "${version}+" length)
    if(NOT length EQUAL size)
      set(version_ok FALSE)
    endif()
  endif()
  if(NOT version_ok)
    message(FATAL_ERROR "not a release version (MAJOR.MINOR.PATCH, no leading zeros) and a line feed")
  endif()
else()
  talvenmir_release_version("${PROJECT_VERSION}" version_ok)
  if(NOT version_ok)
    message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}) is not a release version the program accepts: "
                        "MAJOR.MINOR.PATCH, numbers without leading zeros, within 64 bits")
  endif()
endif()
