# The embedded front-end: a host tool compresses every file of the built front-end folder into one blob
# that an assembly file pulls in with .incbin, and writes the table (keys, perfect-hash index, script
# hashes) as C++. Also the build settings of the update feed.

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::BROTLI)

set(CORVEXA_UPDATE_HOST "releases.corvexa.app" CACHE STRING "Host of the update feed")
set(CORVEXA_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTM4QUM5ODU1RkNDRTREMwpSV1RUNU14ZmhjbUtFL05wM2R6R3ZMRU8rVTFkZ3hjeVFtYjArNG0wVXZLSmcyT1RVRktDZTdYLwo="
  CACHE STRING "Base64 of the minisign public-key file that update signatures are checked against")
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/config/app_context.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "CORVEXA_UPDATE_HOST=\"${CORVEXA_UPDATE_HOST}\"" "CORVEXA_UPDATE_PUBKEY=\"${CORVEXA_UPDATE_PUBKEY}\"")

# Quality 9 is within a few per cent of 11 on our bundle at a fraction of the time.
set(CORVEXA_ASSET_QUALITY 9 CACHE STRING "Brotli quality of the embedded assets (0-11)")

add_executable(corvexa-assetgen "${CMAKE_SOURCE_DIR}/cmake/assetgen/assetgen.cpp")
target_include_directories(corvexa-assetgen PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(corvexa-assetgen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
# A tool of the build, not code under test: optimised and never instrumented in any tree. Under the
# sanitizers' allocator each compressor's large buffers are mapped and poisoned afresh, and
# embedding the bundles took a sanitizer build one of its cores for several minutes.
set_target_properties(corvexa-assetgen PROPERTIES COMPILE_OPTIONS "-O2;-Wall;-Wextra" LINK_OPTIONS "")

# corvexa_embed_assets(<object library> <dist folder> <namespace> <function>) defines
# `const corvexa::config::AssetTable& <namespace>::<function>()` over the files of <dist folder>.
function(corvexa_embed_assets target dist namespace function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dist}/*")
  set(out "${CMAKE_BINARY_DIR}/assets/${target}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/assets")
  add_custom_command(
    OUTPUT "${out}.S" "${out}.cpp" "${out}.blob"
    COMMAND corvexa-assetgen "${dist}" "${out}" "${namespace}" "${function}" "${CORVEXA_ASSET_QUALITY}"
    DEPENDS corvexa-assetgen ${files}
    COMMENT "Embedding ${dist}"
    VERBATIM)
  add_library(${target} OBJECT "${out}.S" "${out}.cpp")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  # The assembler does not see through .incbin; name the blob so a changed blob reassembles.
  set_source_files_properties("${out}.S" PROPERTIES OBJECT_DEPENDS "${out}.blob")
endfunction()

corvexa_embed_assets(corvexa_embedded_assets "${CORVEXA_FRONTEND_DIST}" corvexa::config embedded_assets)
target_sources(corvexa_lib PRIVATE $<TARGET_OBJECTS:corvexa_embedded_assets>)

# The asset test reads a small fixture folder instead of the real bundle.
corvexa_embed_assets(corvexa_fixture_assets "${CMAKE_SOURCE_DIR}/tests/fixtures/dist" corvexa::testing fixture_assets)
# And a generated folder of many small files, about three times the real bundle's count, so the
# index is checked at a size the application reaches.
set(CORVEXA_SCALE_DIST "${CMAKE_BINARY_DIR}/assets/scale-dist")
if(NOT EXISTS "${CORVEXA_SCALE_DIST}/done")
  foreach(i RANGE 1799)
    math(EXPR group "${i} % 7")
    file(WRITE "${CORVEXA_SCALE_DIST}/assets/chunk${group}/file-${i}.js" "export const v = ${i};\n")
  endforeach()
  file(WRITE "${CORVEXA_SCALE_DIST}/done" "")
endif()
corvexa_embed_assets(corvexa_scale_assets "${CORVEXA_SCALE_DIST}" corvexa::testing scale_assets)
function(corvexa_attach_fixture_assets)
  if(TARGET config_tests)
    target_sources(config_tests PRIVATE $<TARGET_OBJECTS:corvexa_fixture_assets> $<TARGET_OBJECTS:corvexa_scale_assets>)
  endif()
endfunction()
cmake_language(DEFER CALL corvexa_attach_fixture_assets)
