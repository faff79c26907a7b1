# The network tools: DNS queries through ldns (libcurl and OpenSSL are linked already).
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::LDNS)
# Web addresses: IDNA through libidn2; HTML pages parsed with gumbo.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::IDN2 PkgConfig::GUMBO)
