# Configures the crypto folder alone with wrong recipient-key settings and checks that each one
# stops the configure step with a message naming VELMORA_RECIPIENT_PUBLIC_KEY, and that a
# packaging build accepts a key of its own.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P check_recipient_key.cmake
set(rejected
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=00"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=000000000000000000000000000000000000000000000000000000000000000g"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=00000000000000000000000000000000000000000000000000000000000000000"
  "-DVELMORA_RELEASE=ON")
set(accepted
  "-DVELMORA_RELEASE=OFF"
  "-DVELMORA_RELEASE=ON|-DVELMORA_RECIPIENT_PUBLIC_KEY=9f17d511cca72205aa7f83b8a3c1134470f6ecf04a94f2a5bd053846d1d14624")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src")
file(WRITE "${WORK_DIR}/src/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\nproject(check LANGUAGES CXX)\n"
  "set(VELMORA_SOURCE_ROOT \"${SOURCE_DIR}\")\n"
  "function(velmora_library)\nendfunction()\nfunction(velmora_test)\nendfunction()\n"
  "function(target_compile_definitions)\nendfunction()\n"
  "set(BUILD_TESTING OFF)\n"
  "add_subdirectory(\"${SOURCE_DIR}/common/src/crypto\" crypto)\n")
set(i 0)
foreach(case IN LISTS rejected)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/src" -B "${WORK_DIR}/r${i}" ${case}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "configure accepted ${case}")
  endif()
  if(NOT err MATCHES "VELMORA_RECIPIENT_PUBLIC_KEY must")
    message(FATAL_ERROR "configure rejected ${case} without naming VELMORA_RECIPIENT_PUBLIC_KEY:\n${err}")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
# (settings of one case are separated by "|")
foreach(case IN LISTS accepted)
  string(REPLACE "|" ";" settings "${case}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/src" -B "${WORK_DIR}/a${i}" ${settings}
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configure rejected ${case}:\n${err}")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
