# Fuzz targets of the parsers, one program each (fuzz/<name>_fuzz.cpp, the libFuzzer entry
# point), with a seed corpus in fuzz/corpus/<name>/. Every target is built with the project's
# flags (ASan + UBSan in the test build) and a main of our own that feeds it each corpus file
# once: the CTest test fuzz.<name>. With clang, TALVENMIR_LIBFUZZER=ON links libFuzzer instead,
# for real fuzzing: build-fuzz/fuzz_<name> fuzz/corpus/<name>.
option(TALVENMIR_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only) instead of the smoke main" OFF)
if(NOT TALVENMIR_TESTS AND NOT TALVENMIR_LIBFUZZER)
  return()
endif()

if(TALVENMIR_LIBFUZZER)
  # Coverage of the library is what guides the engine.
  get_property(layers GLOBAL PROPERTY TALVENMIR_LAYERS)
  foreach(layer ${layers})
    target_compile_options(${layer} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endif()

file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  if(TALVENMIR_LIBFUZZER)
    add_executable(fuzz_${name} ${src})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/smoke_main.cpp)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE talvenmir_core PkgConfig::SODIUM)
  if(NOT TALVENMIR_LIBFUZZER)
    # The layers' flags exactly: their parse of the JSON library and the standard headers serves.
    target_precompile_headers(fuzz_${name} REUSE_FROM talvenmir_util)
  endif()
  if(TALVENMIR_TESTS AND NOT TALVENMIR_LIBFUZZER)
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
endforeach()
