# What the Windows build needs beside the toolchain: SQLite from the npm registry, a Wine
# runner for the tests with a prefix of its own in the build folder, the MinGW runtime DLLs
# found there, and GoogleTest built from Debian's sources.
include(${CMAKE_CURRENT_LIST_DIR}/sqlite_windows.cmake)

# The compilers' runtime DLLs (libstdc++, libgcc, winpthread), for Wine's search path.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE lum_libstdcxx_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE lum_winpthread_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(dll ${lum_libstdcxx_dll} ${lum_winpthread_dll})
  if(NOT IS_ABSOLUTE ${dll} OR NOT EXISTS ${dll})
    message(FATAL_ERROR "the MinGW runtime DLL ${dll} is not installed")
  endif()
endforeach()
get_filename_component(LUM_MINGW_GCC_DLL_DIR ${lum_libstdcxx_dll} DIRECTORY)
get_filename_component(LUM_MINGW_SYSTEM_DLL_DIR ${lum_winpthread_dll} DIRECTORY)

# Debian's header-only packages: the Windows compiler sees each one's own folder, through a
# link in the build tree, and never the rest of the Linux headers beside it.
function(lum_header_only_package target folder)
  set(include_dir ${CMAKE_BINARY_DIR}/_deps/${folder}/include)
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK /usr/include/${folder} ${include_dir}/${folder} SYMBOLIC)
  string(REPLACE "::" "_" library lum_${target})
  add_library(${library} INTERFACE)
  target_include_directories(${library} SYSTEM INTERFACE ${include_dir})
  add_library(${target} ALIAS ${library})
endfunction()
lum_header_only_package(nlohmann_json::nlohmann_json nlohmann)
# CLI11 (lumplg's command line).
lum_header_only_package(CLI11::CLI11 CLI)

set(LUM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
get_filename_component(LUM_WINE_DIR ${LUM_WINE} DIRECTORY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine_run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

if(LUM_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -w)
  endforeach()
endif()
