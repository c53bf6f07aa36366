# The shared client code as a CMake package for embedding programs:
#   cmake --install <build> --prefix <prefix>
# installs the public headers (include/velmora/<library>), the static libraries (lib) and
# lib/cmake/Velmora, so that a program says
#   find_package(Velmora 1.0 REQUIRED COMPONENTS logging net sentry)
#   target_link_libraries(app PRIVATE velmora::logging velmora::net velmora::sentry ...)
# Every library under common/src is exported (velmora_library), with its dependencies, and is a
# component of the package. The Windows package also carries the cross toolchain file
# (lib/cmake/Velmora/toolchain-mingw-i686.cmake), with which a consumer finds the package.
include(CMakePackageConfigHelpers)

set(_velmora_package_dir lib/cmake/Velmora)
# A library's internal/ headers are its own, under its source folder, and stay out (see
# VelmoraTargets.cmake); so do the other platform's filesystem header and the crypto building
# blocks that only the library's own sources and known-answer tests use.
if(WIN32)
  set(_velmora_other_platform_header filesystem_posix.h)
else()
  set(_velmora_other_platform_header filesystem_win.h)
endif()
install(DIRECTORY "${VELMORA_INCLUDE_ROOT}/velmora" DESTINATION include FILES_MATCHING PATTERN "*.h"
        PATTERN "${_velmora_other_platform_header}" EXCLUDE
        PATTERN "hydrogen_detail.h" EXCLUDE)
install(EXPORT VelmoraTargets NAMESPACE velmora:: DESTINATION ${_velmora_package_dir})
if(WIN32)
  install(FILES "${VELMORA_SOURCE_ROOT}/cmake/toolchain-mingw-i686.cmake" DESTINATION ${_velmora_package_dir})
endif()

# The licence of the code and the notices of the third-party code in the libraries (and, on
# Windows, the libraries and headers the package carries; the runtime that -static links into
# every consumer's program).
if(WIN32)
  set(VELMORA_SDK_NOTICE_COMPONENTS jsoncpp curl zlib utfcpp date mingw-w64 gcc-runtime)
  set(_velmora_notice_platform windows)
else()
  set(VELMORA_SDK_NOTICE_COMPONENTS utfcpp date gcc-runtime)
  set(_velmora_notice_platform linux)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${VELMORA_SOURCE_PREFIX}"
                        "-DOUTPUT=${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt"
                        "-DCOMPONENTS=${VELMORA_SDK_NOTICE_COMPONENTS}" "-DPLATFORM=${_velmora_notice_platform}"
                        -P "${CMAKE_CURRENT_LIST_DIR}/VelmoraNotices.cmake"
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/VelmoraNotices.cmake")
install(FILES "${VELMORA_SOURCE_ROOT}/LICENSE" "${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt" DESTINATION .)

# What the config file must find again on the consumer's side.
set(VELMORA_PACKAGE_WINDOWS ${WIN32})
set(VELMORA_PACKAGE_BUILD_NUMBER "${VELMORA_BUILD_NUMBER}")
get_property(VELMORA_PACKAGE_LIBRARIES GLOBAL PROPERTY VELMORA_PACKAGE_LIBRARIES)
list(SORT VELMORA_PACKAGE_LIBRARIES)
list(JOIN VELMORA_PACKAGE_LIBRARIES " " VELMORA_PACKAGE_COMPONENT_TEXT)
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

# pkg-config files for the Linux package: velmora-<component>.pc for each library (its
# libraries, and those of every library it links, since they are static) and velmora.pc for
# all of them. The prefix is found from the file's own place, so the package can be moved.
if(NOT WIN32)
  set(_velmora_pc_all)
  foreach(_velmora_name IN LISTS VELMORA_PACKAGE_LIBRARIES)
    get_target_property(_velmora_links velmora_${_velmora_name} LINK_LIBRARIES)
    if(NOT _velmora_links)
      set(_velmora_links)
    endif()
    set(_velmora_requires)
    set(_velmora_extra)
    foreach(_velmora_link IN LISTS _velmora_links)
      if(_velmora_link MATCHES "^velmora_(.*)$" AND CMAKE_MATCH_1 IN_LIST VELMORA_PACKAGE_LIBRARIES)
        list(APPEND _velmora_requires "velmora-${CMAKE_MATCH_1}")
      elseif(_velmora_link STREQUAL "CURL::libcurl")
        list(APPEND _velmora_requires libcurl)
      elseif(_velmora_link STREQUAL "JsonCpp::JsonCpp")
        list(APPEND _velmora_requires jsoncpp)
      elseif(_velmora_link STREQUAL "Threads::Threads")
        list(APPEND _velmora_extra -pthread)
      elseif(_velmora_link MATCHES "^velmora_(utfcpp|date)$" OR _velmora_link MATCHES "^\\$<\\$<BOOL:>:")
        # header-only libraries compiled into the library; what only Windows links
      else()
        message(FATAL_ERROR "VelmoraPackage.cmake: no pkg-config name for ${_velmora_link}, which velmora_${_velmora_name} links")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _velmora_requires)
    list(JOIN _velmora_requires ", " _velmora_requires)
    list(TRANSFORM _velmora_extra PREPEND " ")
    list(JOIN _velmora_extra "" _velmora_extra)
    set(_velmora_pc "${CMAKE_BINARY_DIR}/package/velmora-${_velmora_name}.pc")
    file(WRITE "${_velmora_pc}"
      "prefix=\${pcfiledir}/../..\nincludedir=\${prefix}/include\nlibdir=\${prefix}/lib\n\n"
      "Name: velmora-${_velmora_name}\n"
      "Description: Velmora shared client code, ${_velmora_name} (C++20: compile with -std=c++20 or later)\n"
      "Version: ${PROJECT_VERSION}.${VELMORA_BUILD_NUMBER_VALUE}\n"
      "Requires: ${_velmora_requires}\n"
      "Cflags: -I\${includedir}\n"
      "Libs: -L\${libdir} -lvelmora_${_velmora_name}${_velmora_extra}\n")
    install(FILES "${_velmora_pc}" DESTINATION lib/pkgconfig)
    list(APPEND _velmora_pc_all "velmora-${_velmora_name}")
  endforeach()
  list(JOIN _velmora_pc_all ", " _velmora_pc_all)
  file(WRITE "${CMAKE_BINARY_DIR}/package/velmora.pc"
    "Name: velmora\nDescription: Velmora shared client code, every library\n"
    "Version: ${PROJECT_VERSION}.${VELMORA_BUILD_NUMBER_VALUE}\nRequires: ${_velmora_pc_all}\n")
  install(FILES "${CMAKE_BINARY_DIR}/package/velmora.pc" DESTINATION lib/pkgconfig)
endif()
