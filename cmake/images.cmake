# The image tools: codecs (libpng, libjpeg-turbo, giflib, libwebp with its demuxer and animation decoder,
# libtiff, libavif, stb for BMP/TGA/PNM/HDR), libdeflate inside the PNG optimiser, librsvg + cairo for
# SVG, zxing-cpp for QR codes.
pkg_check_modules(IMAGE_LIBS REQUIRED IMPORTED_TARGET
  libpng16 libjpeg libwebp libwebpdemux libtiff-4 libavif libdeflate zlib librsvg-2.0 cairo zxing stb)
# The image tests write animated WebP files through libwebp's animation encoder.
pkg_check_modules(WEBP_MUX REQUIRED IMPORTED_TARGET libwebpmux)
find_library(GIF_LIBRARY gif REQUIRED)
# Only the image sources include these libraries' headers, so their include paths stay inside the
# core library; what links against the core gets the libraries at link time only.
target_link_libraries(corvexa_lib PRIVATE PkgConfig::IMAGE_LIBS ${GIF_LIBRARY})
# libxml2 strips the text of SVG documents before they are drawn. Only svg.cpp includes its headers;
# their folder is the core's own include path rather than that file's option, which would keep the
# file out of the unity batches (its folder holds nothing but libxml/).
pkg_check_modules(SVG_XML REQUIRED libxml-2.0)
target_include_directories(corvexa_lib SYSTEM PRIVATE ${SVG_XML_INCLUDE_DIRS})
target_link_libraries(corvexa_lib PRIVATE ${SVG_XML_LINK_LIBRARIES})
# OpenEXR decoding: only its reader compiles against the library's headers (their include paths and
# thread flags stay there).
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/images/formats/openexr.cpp" PROPERTIES COMPILE_OPTIONS "${OPENEXR_CFLAGS}")
target_link_libraries(corvexa_lib PRIVATE ${OPENEXR_LINK_LIBRARIES})
# The image tests write their fixtures through the codec libraries (the OpenEXR test, the table of
# every decoder form and the test host's memory test through OpenEXR, whose headers only they see),
# and the test host's memory test its photos through libjpeg; test targets exist only once the main
# list is read.
set_source_files_properties("${CMAKE_SOURCE_DIR}/tests/images/openexr_test.cpp"
                            "${CMAKE_SOURCE_DIR}/tests/images/image_kinds_test.cpp"
                            "${CMAKE_SOURCE_DIR}/tests/testhost/testhost_memory_limit_test.cpp"
                            PROPERTIES COMPILE_OPTIONS "${OPENEXR_CFLAGS}")
function(corvexa_openexr_for_test)
  if(TARGET images_tests)
    target_link_libraries(images_tests PRIVATE PkgConfig::IMAGE_LIBS PkgConfig::WEBP_MUX ${GIF_LIBRARY} ${OPENEXR_LINK_LIBRARIES})
  endif()
  if(TARGET testhost_tests)
    target_link_libraries(testhost_tests PRIVATE PkgConfig::IMAGE_LIBS ${OPENEXR_LINK_LIBRARIES})
  endif()
endfunction()
cmake_language(DEFER CALL corvexa_openexr_for_test)
