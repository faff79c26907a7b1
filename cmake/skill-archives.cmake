# Skill installation unpacks .zip and .tar.gz archives through libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::LIBARCHIVE)
