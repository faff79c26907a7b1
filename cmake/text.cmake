# The jq evaluator links libjq (Debian's libjq-dev ships neither a pkg-config file nor a CMake package).
find_path(JQ_INCLUDE_DIR jq.h REQUIRED)
find_library(JQ_LIBRARY jq REQUIRED)
target_include_directories(corvexa_base PRIVATE ${JQ_INCLUDE_DIR})
target_link_libraries(corvexa_base PUBLIC ${JQ_LIBRARY})
