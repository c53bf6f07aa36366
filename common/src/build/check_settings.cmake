# Configures a tiny copy of the build-settings step with wrongly formed values and checks that
# each one stops the configure step with a message naming the setting.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P check_settings.cmake
set(cases
  "VELMORA_COMMIT_ID=ABCDEF0000000000000000000000000000000000"
  "VELMORA_COMMIT_ID=123"
  "VELMORA_REPORT_PROJECT_ID=123456"
  "VELMORA_REPORT_PUBLIC_KEY=0000000000000000000000000000000g"
  "VELMORA_REINSTALL_URL=http://go.velmora.invalid/brickwoldlauncher"
  "VELMORA_LAUNCHER_MANIFEST_URL=https://x.invalid/v1/products/launcher/00/windows-x86.json")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src")
file(WRITE "${WORK_DIR}/src/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\nproject(check LANGUAGES CXX)\n"
  "set(VELMORA_SOURCE_ROOT \"${SOURCE_DIR}\")\n"
  "function(velmora_library)\nendfunction()\nfunction(velmora_test)\nendfunction()\n"
  "set(BUILD_TESTING OFF)\n"
  "add_subdirectory(\"${SOURCE_DIR}/common/src/build\" build)\n")
set(i 0)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "=.*" "" setting "${case}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/src" -B "${WORK_DIR}/b${i}" "-D${case}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "configure accepted ${case}")
  endif()
  if(NOT err MATCHES "${setting} must be")
    message(FATAL_ERROR "configure rejected ${case} without naming ${setting}:\n${err}")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/src" -B "${WORK_DIR}/good"
                RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure with the default settings failed:\n${err}")
endif()
