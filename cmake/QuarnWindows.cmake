# The Windows form's libraries, for the mingw-w64 cross build (cmake/mingw-w64-x86_64.cmake).
# Header-only libraries come from the build machine's Debian packages through a folder of
# links (never /usr/include itself, which holds the build machine's C library); SQLite,
# OpenSSL libcrypto and libssl and GoogleTest are the static builds of scripts/install-deps-windows in
# QUARN_WINDOWS_DEPS; zlib is Debian's libz-mingw-w64-dev.
set(QUARN_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Cross-built libraries (scripts/install-deps-windows)")

set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir boost fmt CLI)
  if(NOT EXISTS ${host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 and later (WSAPoll, CancelIoEx, SO_EXCLUSIVEADDRUSE semantics).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_include})
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Boost.JSON and Boost.URL in their header-only form: their sources compiled once, here.
file(WRITE ${CMAKE_BINARY_DIR}/boost_src.cpp
  "// Boost.JSON and Boost.URL compiled from their headers (no Windows binaries in Debian).\n"
  "#include <boost/json/src.hpp>\n#include <boost/url/src.hpp>\n")
add_library(quarn_boost_src STATIC ${CMAKE_BINARY_DIR}/boost_src.cpp)
target_link_libraries(quarn_boost_src PUBLIC Boost::headers)
add_library(Boost::json ALIAS quarn_boost_src)
add_library(Boost::url ALIAS quarn_boost_src)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_include})

find_library(QUARN_ZLIB_LIBRARY NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${QUARN_ZLIB_LIBRARY})

foreach(lib sqlite3 crypto ssl deflate isal argon2)
  if(NOT EXISTS ${QUARN_WINDOWS_DEPS}/lib/lib${lib}.a)
    message(FATAL_ERROR "${QUARN_WINDOWS_DEPS}/lib/lib${lib}.a is missing: run scripts/install-deps-windows")
  endif()
endforeach()
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include)
add_library(PkgConfig::LIBDEFLATE STATIC IMPORTED)
set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libdeflate.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include)
add_library(PkgConfig::ISAL STATIC IMPORTED)
set_target_properties(PkgConfig::ISAL PROPERTIES IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libisal.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include)
add_library(PkgConfig::ARGON2 STATIC IMPORTED)
set_target_properties(PkgConfig::ARGON2 PROPERTIES IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libargon2.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include)
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${QUARN_WINDOWS_DEPS}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUARN_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(QUARN_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
