# The libraries of the Windows build, as targets of the same names the Linux build gets
# from find_package: scripts/windows-build.sh builds them from Debian's source packages
# into PICSERVER_WINDOWS_DEPS (static libraries), and links Debian's header-only ones
# there. Included instead of the find_package calls when WIN32.
if(NOT PICSERVER_WINDOWS_DEPS OR NOT EXISTS "${PICSERVER_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "PICSERVER_WINDOWS_DEPS must name the prefix scripts/windows-build.sh fills")
endif()
set(_deps ${PICSERVER_WINDOWS_DEPS})

function(picserver_imported name)
  cmake_parse_arguments(ARG "" "LIBRARY" "DEFINES;LINKS" ${ARGN})
  if(ARG_LIBRARY)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_deps}/lib/${ARG_LIBRARY})
  else()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
                                           INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
                                           INTERFACE_LINK_LIBRARIES "${ARG_LINKS}")
endfunction()

find_package(Threads REQUIRED)
# Windows 10 is the oldest system the programs are for (WSAPoll, SRW locks, AF_UNIX).
# The wide (W) functions are called by name; UNICODE stays off so that ODBC's and
# others' plain names keep their narrow forms.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Beast's file on Windows is its Win32 one (UTF-8 names, made UTF-16 inside), as with MSVC.
picserver_imported(Boost::headers DEFINES BOOST_ALL_NO_LIB BOOST_BEAST_USE_WIN32_FILE=1 LINKS ws2_32 mswsock)
picserver_imported(nlohmann_json::nlohmann_json)
picserver_imported(fmt::fmt DEFINES FMT_HEADER_ONLY)
# Debian's spdlog headers expect an external fmt (its tweakme.h says so); without
# SPDLOG_COMPILED_LIB they are the whole library.
picserver_imported(spdlog::spdlog DEFINES SPDLOG_FMT_EXTERNAL LINKS fmt::fmt)
picserver_imported(CLI11::CLI11)
picserver_imported(msgpackc-cxx DEFINES MSGPACK_DEFAULT_API_VERSION=3 LINKS Boost::headers)
picserver_imported(ZLIB::ZLIB LIBRARY libz.a)
picserver_imported(SQLite::SQLite3 LIBRARY libsqlite3.a)
picserver_imported(OpenSSL::Crypto LIBRARY libcrypto.a LINKS ws2_32 crypt32 bcrypt)
picserver_imported(OpenSSL::SSL LIBRARY libssl.a LINKS OpenSSL::Crypto)
picserver_imported(ODBC::ODBC LINKS odbc32)
picserver_imported(PostgreSQL::PostgreSQL LIBRARY libpq.a
                   LINKS ${_deps}/lib/libpgcommon.a ${_deps}/lib/libpgport.a OpenSSL::SSL secur32 ws2_32 wldap32)
picserver_imported(SOCI::soci_core LIBRARY libsoci_core_4_0.a)
picserver_imported(SOCI::soci_sqlite3 LIBRARY libsoci_sqlite3_4_0.a LINKS SOCI::soci_core SQLite::SQLite3)
picserver_imported(SOCI::soci_odbc LIBRARY libsoci_odbc_4_0.a LINKS SOCI::soci_core ODBC::ODBC)
picserver_imported(SOCI::soci_postgresql LIBRARY libsoci_postgresql_4_0.a LINKS SOCI::soci_core PostgreSQL::PostgreSQL)
picserver_imported(prometheus-cpp::core LIBRARY libprometheus-cpp-core.a)
# The name pkg-config gives it on Linux; SODIUM_STATIC: the static library's own symbols.
picserver_imported(PkgConfig::SODIUM LIBRARY libsodium.a DEFINES SODIUM_STATIC LINKS advapi32)
picserver_imported(GTest::gtest LIBRARY libgtest.a LINKS Threads::Threads)
picserver_imported(GTest::gmock LIBRARY libgmock.a LINKS GTest::gtest)
picserver_imported(GTest::gtest_main LIBRARY libgtest_main.a LINKS GTest::gtest)
