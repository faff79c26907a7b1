# The updater fetches manifests and releases with libcurl.
find_package(CURL REQUIRED)
target_link_libraries(corvexa_lib PUBLIC CURL::libcurl)
