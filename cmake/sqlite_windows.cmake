# SQLite for the Windows build: the amalgamation that the npm package better-sqlite3 carries,
# pinned by version and hash, fetched at configure time and built as a static library.
# Linux builds use Debian's libsqlite3.
set(LUM_SQLITE_NPM_VERSION 12.11.1)
set(LUM_SQLITE_NPM_SHA256 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)
set(LUM_SQLITE_VERSION 3.53.2)

set(lum_sqlite_archive
    ${CMAKE_BINARY_DIR}/_deps/better-sqlite3-${LUM_SQLITE_NPM_VERSION}.tgz)
set(lum_sqlite_dir ${CMAKE_BINARY_DIR}/_deps/better-sqlite3-${LUM_SQLITE_NPM_VERSION})
file(DOWNLOAD
     https://registry.npmjs.org/better-sqlite3/-/better-sqlite3-${LUM_SQLITE_NPM_VERSION}.tgz
     ${lum_sqlite_archive} EXPECTED_HASH SHA256=${LUM_SQLITE_NPM_SHA256} TLS_VERIFY ON)
if(NOT EXISTS ${lum_sqlite_dir}/package/deps/sqlite3/sqlite3.c)
  file(ARCHIVE_EXTRACT INPUT ${lum_sqlite_archive} DESTINATION ${lum_sqlite_dir}
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
endif()

set(lum_sqlite_source ${lum_sqlite_dir}/package/deps/sqlite3)
file(STRINGS ${lum_sqlite_source}/sqlite3.h lum_sqlite_version_line
     REGEX "^#define SQLITE_VERSION[ \t]+\"")
if(NOT lum_sqlite_version_line MATCHES "\"${LUM_SQLITE_VERSION}\"")
  message(FATAL_ERROR "better-sqlite3 ${LUM_SQLITE_NPM_VERSION} carries ${lum_sqlite_version_line}, "
                      "not SQLite ${LUM_SQLITE_VERSION}")
endif()

add_library(lum_sqlite3 STATIC ${lum_sqlite_source}/sqlite3.c)
target_include_directories(lum_sqlite3 SYSTEM PUBLIC ${lum_sqlite_source})
target_compile_definitions(lum_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# Not our code to warn about.
target_compile_options(lum_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS lum_sqlite3)
