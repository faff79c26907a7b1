# A drag source for the file-drop test of the real window.
if(CORVEXA_TESTS)
  add_executable(drag-source "${CMAKE_SOURCE_DIR}/tests/helpers/drag_source.cpp")
  target_link_libraries(drag-source PRIVATE PkgConfig::GTK)
endif()
