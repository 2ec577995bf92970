# Every outside library of the project, found once. Targets link `kelm::deps` for all of them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Boost.Context's compiled switch serves the fibers (common/async/fiber.cpp) outside the sanitizer
# tree; only that library links it.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url context)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
find_package(GTest REQUIRED)
if(VOZARERID_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
find_library(RSYNC_LIBRARY rsync REQUIRED)
# TOTP codes of multi-factor logins.
find_library(OATH_LIBRARY oath REQUIRED)
# User logins against the server's PAM stack and an LDAP directory.
find_library(PAM_LIBRARY pam REQUIRED)
find_library(LDAP_LIBRARY ldap REQUIRED)
find_library(LBER_LIBRARY lber REQUIRED)
# SAML single sign-on. Not in kelm::deps: its compile flags (GLib, libxml2, xmlsec) are given only
# to the units that talk to it.
pkg_check_modules(LASSO REQUIRED lasso glib-2.0 gobject-2.0)

add_library(kelm_deps INTERFACE)
add_library(kelm::deps ALIAS kelm_deps)
target_compile_definitions(kelm_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  PCRE2_CODE_UNIT_WIDTH=8 TOML_EXCEPTIONS=1)
target_link_libraries(kelm_deps INTERFACE
  Boost::headers Boost::json Boost::url fmt::fmt OpenSSL::SSL OpenSSL::Crypto
  ZLIB::ZLIB BZip2::BZip2 SQLite::SQLite3 CURL::libcurl pugixml::pugixml
  PkgConfig::PCRE2 PkgConfig::ICU PkgConfig::LZ4 PkgConfig::ZSTD PkgConfig::XCRYPT
  PkgConfig::ARGON2 PkgConfig::HIREDIS PkgConfig::MARIADB PkgConfig::TOMLPP PkgConfig::LIBARCHIVE PkgConfig::QRENCODE PkgConfig::AVAHI
  ${RSYNC_LIBRARY} Threads::Threads)
