# The built-in web pages. A host tool packs every file under web/ into one Brotli stream each,
# a perfect-hash table over the paths and the policy hashes of the scripts; the program links
# the generated table and the blob (through .incbin) into the shell layer. Any change under web/
# packs again.
enable_language(ASM)

set(TALVENMIR_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(TALVENMIR_ASSET_OUT ${CMAKE_BINARY_DIR}/generated/assets)

add_executable(talvenmir-asset-packer
  ${CMAKE_SOURCE_DIR}/tools/packer_main.cpp
  ${CMAKE_SOURCE_DIR}/tools/store_tables.cpp
  ${CMAKE_SOURCE_DIR}/src/util/hash.cpp)
target_include_directories(talvenmir-asset-packer PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools
                           ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(talvenmir-asset-packer PRIVATE nlohmann_json::nlohmann_json PkgConfig::SODIUM PkgConfig::BROTLI)

file(GLOB_RECURSE TALVENMIR_WEB_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${TALVENMIR_WEB_DIR}/*)

set(TALVENMIR_ASSET_OUTPUTS
  ${TALVENMIR_ASSET_OUT}/assets_table.cpp
  ${TALVENMIR_ASSET_OUT}/assets_blob.S
  ${TALVENMIR_ASSET_OUT}/assets_blob.bin)

add_custom_command(
  OUTPUT ${TALVENMIR_ASSET_OUTPUTS}
  COMMAND talvenmir-asset-packer
          --root ${TALVENMIR_WEB_DIR}
          --out ${TALVENMIR_ASSET_OUT}
          --page /index.html --page /computer/bar.html --page /computer/frame.html
  DEPENDS talvenmir-asset-packer ${TALVENMIR_WEB_FILES}
  COMMENT "Packing the built-in web pages"
  VERBATIM)

# The assembler cannot tell that the object depends on the file it includes.
set_source_files_properties(${TALVENMIR_ASSET_OUT}/assets_blob.S PROPERTIES
  OBJECT_DEPENDS ${TALVENMIR_ASSET_OUT}/assets_blob.bin)

add_custom_target(talvenmir-assets DEPENDS ${TALVENMIR_ASSET_OUTPUTS})

# The packing code also goes into the library, so tests and benchmarks can pack folders of
# their own; the program itself never calls it.
set(TALVENMIR_ASSET_SOURCES
  ${TALVENMIR_ASSET_OUT}/assets_table.cpp
  ${TALVENMIR_ASSET_OUT}/assets_blob.S
  ${CMAKE_SOURCE_DIR}/tools/store_tables.cpp
  ${CMAKE_SOURCE_DIR}/tools/store_from_pack.cpp)
set(TALVENMIR_ASSET_DEPENDS talvenmir-assets)
