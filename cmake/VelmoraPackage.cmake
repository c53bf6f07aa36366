# The shared client code as a CMake package for embedding programs:
#   cmake --install <build> --prefix <prefix>
# installs the public headers (include/velmora/<library>), the static libraries (lib) and
# lib/cmake/Velmora, so that a program says
#   find_package(Velmora 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE velmora::logging velmora::net velmora::sentry ...)
# Every library under common/src is exported (velmora_library), with its dependencies.
include(CMakePackageConfigHelpers)

set(_velmora_package_dir lib/cmake/Velmora)
# A library's internal/ headers are its own, under its source folder, and stay out (see
# VelmoraTargets.cmake).
install(DIRECTORY "${VELMORA_INCLUDE_ROOT}/velmora" DESTINATION include FILES_MATCHING PATTERN "*.h")
install(EXPORT VelmoraTargets NAMESPACE velmora:: DESTINATION ${_velmora_package_dir})

# What the config file must find again on the consumer's side.
set(VELMORA_PACKAGE_WINDOWS ${WIN32})
set(VELMORA_PACKAGE_BUILD_NUMBER "${VELMORA_BUILD_NUMBER}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/VelmoraConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/package/VelmoraConfig.cmake"
  INSTALL_DESTINATION ${_velmora_package_dir})
# 1.0.0.<build number>; a consumer asking for 1.x accepts any build of major version 1. The
# pointer size is part of the check, so a 64-bit program never takes the 32-bit Windows package.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/VelmoraConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}.${VELMORA_BUILD_NUMBER_VALUE}"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/VelmoraConfig.cmake"
              "${CMAKE_BINARY_DIR}/package/VelmoraConfigVersion.cmake"
        DESTINATION ${_velmora_package_dir})
