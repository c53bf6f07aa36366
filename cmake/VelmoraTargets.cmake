# Helpers that give every project target the same language level, warnings and sanitizers.
#
#   velmora_apply_defaults(<target>)
#   velmora_library(<target> [INTERNAL] SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...]
#                   [DEPS ...] [PRIVATE_DEPS ...])
#   velmora_test(<target> SOURCES ... [DEPS ...] [INTERNAL_OF <library>] [LINUX_ONLY] [WINDOWS_ONLY]
#                [LAUNCHER command...])
#   velmora_benchmark(<target> SOURCES ... [DEPS ...] [WINDOWS])
#
# Libraries of the shared client code (those under common/src) are also installed and exported
# as velmora::<name without the velmora_ prefix> (cmake/VelmoraPackage.cmake).
#
# Public and internal headers: the public headers are under common/include/velmora/<library>/,
# where <library> is the name of the exported target that builds them (other libraries, the
# programs and the installed package include them as "velmora/<library>/x.h"); the headers in
# the internal/ folder of a library's source folder (common/src/<folder>/internal/) are not.
# Those are the library's own: included as "internal/x.h" by its sources and, with INTERNAL_OF,
# by its own tests, found through a PRIVATE include folder that INTERNAL gives the library, and
# never installed. cmake/check_internal_headers.cmake (the
# internal_headers test) checks that nothing else names them.
#
# Platform halves of a concept live in sibling files (x_win.cpp, x_posix.cpp); the helper picks
# the ones for the target platform so each function is defined exactly once.

option(VELMORA_GC_SECTIONS "Link only the functions and data that are reached (release builds)" OFF)
# Install rules and the CMake package (cmake/VelmoraPackage.cmake), on in the release presets. Off
# elsewhere, so that a development build never stops on what only the package needs (every link
# dependency of an exported library must itself be exported: use velmora_library, or add an
# internal object library's objects with target_sources($<TARGET_OBJECTS:...>)).
option(VELMORA_INSTALL "Install rules and the find_package(Velmora) package" OFF)

set(VELMORA_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
cmake_path(NORMAL_PATH VELMORA_SOURCE_ROOT)
# The tree without a trailing separator, for prefix maps.
string(REGEX REPLACE "/$" "" VELMORA_SOURCE_PREFIX "${VELMORA_SOURCE_ROOT}")
set(VELMORA_SHARED_SOURCE_ROOT "${VELMORA_SOURCE_PREFIX}/common/src")
# The public headers of the shared code: include/velmora/<library>/x.h, where <library> is the
# exported target (velmora::<library>) that builds them.
set(VELMORA_INCLUDE_ROOT "${VELMORA_SOURCE_PREFIX}/common/include")
# Log statements and debug data name source files relative to the tree, not to the build
# machine, so that two builds of one commit in different folders give the same bytes. The debug
# data's compilation folder (the build folder) becomes ".", so a debugger or addr2line run from
# the tree's root finds the sources; generated files appear as "./<path in the build folder>" in
# debug data and "build/<path>" in log statements. (The later map wins, which matters for a
# build folder inside the tree.)
set(VELMORA_PREFIX_MAPS
  "-ffile-prefix-map=${VELMORA_SOURCE_PREFIX}/="
  "-fmacro-prefix-map=${VELMORA_SOURCE_PREFIX}/="
  "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=."
  "-fmacro-prefix-map=${CMAKE_BINARY_DIR}/=build/")

function(velmora_apply_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
      -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
      $<$<BOOL:${VELMORA_WERROR}>:-Werror>
      ${VELMORA_PREFIX_MAPS})
  endif()
  if(VELMORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${VELMORA_SANITIZE})
  endif()
  if(VELMORA_FUZZ)
    # Coverage feedback from every library a fuzz program links, not only from its own file;
    # the fuzzer's runtime and main come only with velmora_fuzz_target's -fsanitize=fuzzer.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(VELMORA_GC_SECTIONS)
    # Each function and object in its own section, so the linker drops what nothing reaches.
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
    # The PE header's link time would make every build differ. The build id (a CodeView record
    # in the debug directory, a hash of the program) is what crash tools match to the debug file.
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp -Wl,--build-id)
  endif()
endfunction()

function(_velmora_platform_sources out)
  cmake_parse_arguments(P "" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES" ${ARGN})
  set(result ${P_SOURCES})
  if(WIN32)
    list(APPEND result ${P_WINDOWS_SOURCES})
  else()
    list(APPEND result ${P_POSIX_SOURCES})
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(velmora_library target)
  cmake_parse_arguments(L "INTERNAL" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _velmora_platform_sources(sources SOURCES ${L_SOURCES} POSIX_SOURCES ${L_POSIX_SOURCES}
                            WINDOWS_SOURCES ${L_WINDOWS_SOURCES})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC
    "$<BUILD_INTERFACE:${VELMORA_INCLUDE_ROOT}>" "$<INSTALL_INTERFACE:include>")
  target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(L_INTERNAL)
    velmora_internal_headers(${target} "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  velmora_apply_defaults(${target})
  # Linux libraries can go into a consumer's shared library as well as into a program.
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  cmake_path(IS_PREFIX VELMORA_SHARED_SOURCE_ROOT "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE shared)
  if(shared)
    # What every program that links the library needs, here and from the installed package:
    # C++20, which its headers are written in, and on Windows the static runtime (C, C++ and
    # the posix threads of libwinpthread), so that the program runs with no DLL beside it.
    target_compile_features(${target} PUBLIC cxx_std_20)
    if(WIN32)
      target_link_options(${target} INTERFACE -static)
    endif()
    velmora_export(${target})
    string(REGEX REPLACE "^velmora_" "" name "${target}")
    set_property(GLOBAL APPEND PROPERTY VELMORA_PACKAGE_LIBRARIES ${name})
  else()
    # The same velmora::<name> as the exported libraries, for the libraries of the programs.
    string(REGEX REPLACE "^velmora_" "" name "${target}")
    add_library(velmora::${name} ALIAS ${target})
  endif()
endfunction()

# Gives <target> the internal headers of the library folder <folder> (<folder>/internal/x.h,
# included as "internal/x.h").
function(velmora_internal_headers target folder)
  target_include_directories(${target} PRIVATE "${folder}")
  set_property(TARGET ${target} PROPERTY VELMORA_INTERNAL_FOLDER "${folder}")
endfunction()

# Installs <target> (a library or an interface target) into the export set of the package.
function(velmora_export target)
  string(REGEX REPLACE "^velmora_" "" name "${target}")
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(velmora::${name} ALIAS ${target})
  if(VELMORA_INSTALL)
    install(TARGETS ${target} EXPORT VelmoraTargets ARCHIVE DESTINATION lib)
  endif()
endfunction()

# One CTest entry per test executable: under Wine every process start costs seconds, so the
# executable's own runner goes through all of its cases in one process. LAUNCHER is a host
# command that runs the test program (under Wine on Windows) as its last arguments.
function(velmora_test target)
  cmake_parse_arguments(T "LINUX_ONLY;WINDOWS_ONLY" "INTERNAL_OF" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  if((T_LINUX_ONLY AND WIN32) OR (T_WINDOWS_ONLY AND NOT WIN32))
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_INTERNAL_OF)
    # A test of the library itself that drives its internals.
    get_property(folder TARGET ${T_INTERNAL_OF} PROPERTY VELMORA_INTERNAL_FOLDER)
    if(NOT folder)
      message(FATAL_ERROR "${target}: ${T_INTERNAL_OF} has no internal headers (velmora_library INTERNAL)")
    endif()
    velmora_internal_headers(${target} "${folder}")
  endif()
  velmora_apply_defaults(${target})
  if(T_LAUNCHER)
    add_test(NAME ${target} COMMAND ${T_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> --gtest_color=no)
  else()
    add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
  endif()
  set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  if(WIN32)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

# Benchmarks are Linux programs; WINDOWS also builds one for the Windows target (to run under
# Wine) when Google Benchmark's sources are there to cross-build.
function(velmora_benchmark target)
  cmake_parse_arguments(B "WINDOWS" "" "SOURCES;DEPS" ${ARGN})
  if((WIN32 AND NOT B_WINDOWS) OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_DEPS} benchmark::benchmark)
  velmora_apply_defaults(${target})
endfunction()
