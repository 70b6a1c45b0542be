# `cmake --install`: the helper and the tool in bin/, and local_asr_core (with
# unicode_text, which it needs) as the CMake package LocalASRCore for host applications:
#   find_package(LocalASRCore) + target_link_libraries(app LocalASRCore::local_asr_core)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS TolvanLocalASR qwen3-asr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS local_asr_core unicode_text EXPORT LocalASRCoreTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES src/local_asr_core/protocol.h src/local_asr_core/helper_process.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/local_asr_core)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/LocalASRCore)
install(EXPORT LocalASRCoreTargets NAMESPACE LocalASRCore:: DESTINATION ${package_dir})
configure_package_config_file(cmake/LocalASRCoreConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/LocalASRCoreConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LocalASRCoreConfigVersion.cmake
                                 VERSION 1.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LocalASRCoreConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/LocalASRCoreConfigVersion.cmake
        DESTINATION ${package_dir})
