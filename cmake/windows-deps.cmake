# The libraries of the Windows build: static, cross-built from Debian's source packages by
# scripts/windows/deps.sh into one prefix, imported here under the names the Linux build's
# find_package and pkg_check_modules give them, so the rest of the build is the same for both.
set(TESSARY_WINDOWS_PREFIX "$ENV{TESSARY_WINDOWS_PREFIX}" CACHE PATH "Cross-built Windows libraries")
if(NOT EXISTS "${TESSARY_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "No cross-built libraries in '${TESSARY_WINDOWS_PREFIX}': run scripts/windows/build.sh")
endif()
set(_wp "${TESSARY_WINDOWS_PREFIX}")

# NAME LIBRARY-FILE [DEFINITIONS…] [LINK <libraries…>]
function(tessary_windows_import name file)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${_wp}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${_wp}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

tessary_windows_import(OpenSSL::Crypto libcrypto.a LINK ws2_32 crypt32 bcrypt advapi32 user32)
tessary_windows_import(OpenSSL::SSL libssl.a LINK OpenSSL::Crypto)
tessary_windows_import(PkgConfig::CURL libcurl.a DEFINES CURL_STATICLIB LINK OpenSSL::SSL ws2_32 crypt32 bcrypt advapi32)
tessary_windows_import(PkgConfig::UTF8PROC libutf8proc.a DEFINES UTF8PROC_STATIC)
tessary_windows_import(PkgConfig::PCRE2 libpcre2-8.a DEFINES PCRE2_STATIC)
tessary_windows_import(pugixml::pugixml libpugixml.a)
tessary_windows_import(tessary_cmark_gfm libcmark-gfm.a DEFINES CMARK_GFM_STATIC_DEFINE)
tessary_windows_import(tessary_cmark_gfm_ext libcmark-gfm-extensions.a
  DEFINES CMARK_GFM_EXTENSIONS_STATIC_DEFINE LINK tessary_cmark_gfm)
set(CMARK_GFM_LIB tessary_cmark_gfm)
set(CMARK_GFM_EXT_LIB tessary_cmark_gfm_ext)
tessary_windows_import(ZLIB::ZLIB libz.a)
tessary_windows_import(PkgConfig::SQLITE3 libsqlite3.a)
tessary_windows_import(GTest::gtest libgtest.a)
tessary_windows_import(GTest::gtest_main libgtest_main.a LINK GTest::gtest)
tessary_windows_import(GTest::gmock libgmock.a LINK GTest::gtest)
set(GTest_FOUND TRUE)

# Header-only: nlohmann-json, kainjow mustache and Boost (the host's headers, linked into the
# prefix); Asio needs Winsock.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_wp}/include")
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_wp}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
find_package(Threads REQUIRED)
