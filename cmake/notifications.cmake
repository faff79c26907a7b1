# Desktop notifications go through libnotify (freedesktop notification service on the session bus).
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::NOTIFY)
