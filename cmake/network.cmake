# The network tools: DNS queries through ldns (libcurl and OpenSSL are linked already).
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::LDNS)
