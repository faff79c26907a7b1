# The real window's test hooks (see src/desktop/test_hooks.h) exist only in builds with the tests.
if(CORVEXA_TESTS)
  target_compile_definitions(corvexa_lib PUBLIC CORVEXA_TEST_HOOKS=1)
endif()

# A drag source for the file-drop test of the real window.
if(CORVEXA_TESTS)
  add_executable(drag-source "${CMAKE_SOURCE_DIR}/tests/helpers/drag_source.cpp")
  target_link_libraries(drag-source PRIVATE PkgConfig::GTK)
endif()
