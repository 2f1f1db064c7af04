# The grammar of a release version, as the program reads its own (semver::parse_release):
# MAJOR.MINOR.PATCH and nothing more, each number without leading zeros and within 64 bits.
#
# Included after project(): refuses a project(VERSION) the program would refuse to start with
# (1.0.035, 1.0, 1.0.31.2), so such a build is never made. Run as a script,
#   cmake -DVERSION=<text> -P cmake/version.cmake
# it checks one text and fails (exit status 1) when it is not a release version; the release
# scripts use it for the version a built program reports.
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
  talvenmir_release_version("${VERSION}" version_ok)
  if(NOT version_ok)
    message(FATAL_ERROR "not a release version (MAJOR.MINOR.PATCH, no leading zeros): ${VERSION}")
  endif()
else()
  talvenmir_release_version("${PROJECT_VERSION}" version_ok)
  if(NOT version_ok)
    message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}) is not a release version the program accepts: "
                        "MAJOR.MINOR.PATCH, numbers without leading zeros, within 64 bits")
  endif()
endif()
