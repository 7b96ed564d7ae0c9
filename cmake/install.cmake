# What `cmake --install` puts in place: the plug-in SDK (the headers a plug-in includes,
# libPlatform.so or Platform.dll with its import library, the CMake package LUMPlugin and the
# pkg-config file lumplugin-plugin) and the test host lumplg with the libraries and the
# surrogate it needs at run time. Tests,
# benchmarks and the build's servers stay in the build.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LUM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/lumplugin)
set(LUM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/LUMPlugin)

# What a plug-in includes, with the paths it includes them by.
set(LUM_PLUGIN_HEADERS
  com/plugin_interfaces.h
  host/comutils/datetime.h
  platform/com_api.h
  platform/com_ptr.h
  platform/com_types.h
  platform/export.h
  platform/unknown.h)
foreach(header ${LUM_PLUGIN_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${LUM_INSTALL_INCLUDEDIR}/${folder})
endforeach()

# Installed, the programs find the libraries from their own folder and the libraries find one
# another beside themselves, wherever the prefix lies.
# On Windows the DLLs go to bin beside lumplg.exe, where the loader looks first, and a
# plug-in links the import library in lib. There is no surrogate there yet.
set(lum_libraries Platform Generalu ComUtilsu ZRSFileu Physfileu LUMPlugin Recording Session)
set(lum_programs lumplg)
if(NOT WIN32)
  list(APPEND lum_libraries Surrogate)
  list(APPEND lum_programs lumplg-surrogate)
  file(RELATIVE_PATH lum_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${lum_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(${lum_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${lum_bin_to_lib}")
  # Installed, libSurrogate.so starts the lumplg-surrogate that lies this far from its own
  # folder, a multiarch libdir (lib/x86_64-linux-gnu) too.
  file(RELATIVE_PATH lum_lib_to_bin /${CMAKE_INSTALL_LIBDIR} /${CMAKE_INSTALL_BINDIR})
  target_compile_definitions(Surrogate PRIVATE LUM_INSTALLED_LIB_TO_BIN="${lum_lib_to_bin}")
endif()

# LUMPlugin::Plugin: what a plug-in builds with.
add_library(lum_plugin_sdk INTERFACE)
target_include_directories(lum_plugin_sdk INTERFACE $<INSTALL_INTERFACE:${LUM_INSTALL_INCLUDEDIR}>)
target_link_libraries(lum_plugin_sdk INTERFACE Platform)
target_compile_features(lum_plugin_sdk INTERFACE cxx_std_20)
set_target_properties(lum_plugin_sdk PROPERTIES EXPORT_NAME Plugin)

install(TARGETS Platform lum_plugin_sdk EXPORT LUMPluginTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
list(REMOVE_ITEM lum_libraries Platform)
install(TARGETS ${lum_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${lum_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# mingw-w64's C++ runtime, which every DLL of the build and a plug-in built with it load.
if(WIN32)
  foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
      message(FATAL_ERROR "mingw-w64 has no ${runtime}")
    endif()
    install(FILES ${runtime_path} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
endif()

install(EXPORT LUMPluginTargets NAMESPACE LUMPlugin:: DESTINATION ${LUM_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LUMPluginConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LUMPluginConfig.cmake INSTALL_DESTINATION ${LUM_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may change the SDK.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LUMPluginConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LUMPluginConfig.cmake
              ${PROJECT_BINARY_DIR}/LUMPluginConfigVersion.cmake
        DESTINATION ${LUM_INSTALL_CMAKEDIR})

# The .pc file finds the prefix from where it lies, so the prefix given at install time holds.
file(RELATIVE_PATH LUM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" LUM_PC_TO_PREFIX "${LUM_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumplugin-plugin.pc.in
               ${PROJECT_BINARY_DIR}/lumplugin-plugin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumplugin-plugin.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/minimal_plugin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lumplugin/examples)
