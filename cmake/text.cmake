# The jq evaluator uses libjq (Debian's libjq-dev ships neither a pkg-config file nor a CMake package),
# opened on its first use (src/text/jq_library.cpp) rather than linked: the executable's modes that
# never run jq start without it and the libonig it needs.
find_path(JQ_INCLUDE_DIR jq.h REQUIRED)
find_library(JQ_LIBRARY jq REQUIRED)
execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${JQ_LIBRARY}" OUTPUT_VARIABLE JQ_DYNAMIC_SECTION)
string(REGEX MATCH "SONAME +([^ \n]+)" JQ_SONAME_LINE "${JQ_DYNAMIC_SECTION}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "cannot read the SONAME of ${JQ_LIBRARY}")
endif()
target_include_directories(corvexa_base PRIVATE ${JQ_INCLUDE_DIR})
target_compile_definitions(corvexa_base PRIVATE CORVEXA_JQ_SONAME="${CMAKE_MATCH_1}")
target_link_libraries(corvexa_base PUBLIC ${CMAKE_DL_LIBS})
