# What `cmake --install` puts in place: the plug-in SDK (the headers a plug-in includes,
# libPlatform.so or Platform.dll with its import library, the CMake package LUMPlugin and the
# pkg-config file lumplugin-plugin), the host SDK (the headers of the session and recording
# folder libraries, which a host program links through the same CMake package) and the test
# host lumplg with the libraries and the surrogate it needs at run time. Tests, benchmarks and
# the build's servers stay in the build.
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
# What a host program includes to run recordings (LUMPlugin::Session) and to read, export and
# plot them (LUMPlugin::Recording), with the headers of the lower layers that those name and
# the platform's isolation and call limits (platform/surrogate_api.h), set before Run. The
# session's and the folder's own workings (the plug-in driving, the coding scheme, the writing
# of recording.json, the folder's lock) stay inside the libraries.
set(LUM_HOST_HEADERS
  com/plugin_records.h
  host/general/background_sync.h
  host/general/export.h
  host/general/guid.h
  host/general/time.h
  host/physfile/export.h
  host/physfile/physfile.h
  host/physfile/physfile_reader.h
  host/physfile/physfile_sample.h
  host/zrsfile/element_names.h
  host/zrsfile/event.h
  host/zrsfile/event_state.h
  host/zrsfile/export.h
  host/zrsfile/zrs_reader.h
  lumplugin_export.h
  platform/surrogate_api.h
  recording/clock_measurement.h
  recording/event_table.h
  recording/export.h
  recording/export_formats.h
  recording/plot.h
  recording/quality_model.h
  recording/recording_content.h
  recording/recording_error.h
  recording/recording_files.h
  recording/recording_labels.h
  recording/recovery.h
  recording/text_format.h
  registry/plugin_info.h
  session/export.h
  session/marker.h
  session/plugin_lookup.h
  session/recording_session.h
  session/session_config.h
  session/session_observer.h
  session/session_result.h
  session/session_state.h)
foreach(header ${LUM_PLUGIN_HEADERS} ${LUM_HOST_HEADERS})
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

# LUMPlugin::Session and LUMPlugin::Recording: what a host program builds with. The libraries
# below them come along as targets of the package, as the linker needs them; nlohmann_json,
# which only their inner headers use, stays in the build.
set(lum_host_libraries Generalu ComUtilsu ZRSFileu Physfileu LUMPlugin Recording Session)
foreach(library ${lum_host_libraries})
  target_include_directories(${library} INTERFACE $<INSTALL_INTERFACE:${LUM_INSTALL_INCLUDEDIR}>)
endforeach()
target_compile_features(Recording INTERFACE cxx_std_20)
target_compile_features(Session INTERFACE cxx_std_20)

install(TARGETS Platform lum_plugin_sdk ${lum_host_libraries} EXPORT LUMPluginTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(NOT WIN32)
  # The platform loads the surrogate's library when it needs it: nothing links it.
  install(TARGETS Surrogate LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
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
                  ${PROJECT_SOURCE_DIR}/examples/embed_session
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lumplugin/examples)
