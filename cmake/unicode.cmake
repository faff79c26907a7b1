# Unicode character properties (the Alphabetic property, general categories) through ICU.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::ICU_UC)
