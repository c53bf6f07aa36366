# Helpers for check scripts (run with cmake -P) that configure one folder of the tree inside a
# scratch project and check how its configure step answers given -D settings.

# velmora_scratch_project(<work_dir> <source_dir> <folder> [STUBS <function>...])
#   Empties <work_dir> and writes <work_dir>/src/CMakeLists.txt: a project that defines each
#   named function as doing nothing, turns BUILD_TESTING off and adds <source_dir>/<folder>.
function(velmora_scratch_project work_dir source_dir folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "STUBS")
  set(stubs "")
  foreach(stub IN LISTS arg_STUBS)
    string(APPEND stubs "function(${stub})\nendfunction()\n")
  endforeach()
  get_filename_component(binary "${folder}" NAME)
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}/src")
  file(WRITE "${work_dir}/src/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\nproject(check LANGUAGES CXX)\n"
    "set(VELMORA_SOURCE_ROOT \"${source_dir}\")\n"
    "${stubs}"
    "set(BUILD_TESTING OFF)\n"
    "add_subdirectory(\"${source_dir}/${folder}\" ${binary})\n")
endfunction()

# velmora_expect_configure_rejects(<work_dir> <build> <setting> <message_regex> [-D<name>=<value>...])
#   Configures the scratch project into <work_dir>/<build> with the given settings and stops the
#   script unless the configure step fails with an error output matching <message_regex>.
function(velmora_expect_configure_rejects work_dir build setting message_regex)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${work_dir}/src" -B "${work_dir}/${build}" ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "configure accepted ${ARGN}")
  endif()
  if(NOT err MATCHES "${message_regex}")
    message(FATAL_ERROR "configure rejected ${ARGN} without naming ${setting}:\n${err}")
  endif()
endfunction()

# velmora_expect_configure_accepts(<work_dir> <build> [-D<name>=<value>...])
#   Configures the scratch project into <work_dir>/<build> with the given settings (none: the
#   defaults) and stops the script unless the configure step succeeds.
function(velmora_expect_configure_accepts work_dir build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${work_dir}/src" -B "${work_dir}/${build}" ${ARGN}
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    if(ARGN)
      message(FATAL_ERROR "configure rejected ${ARGN}:\n${err}")
    else()
      message(FATAL_ERROR "configure with the default settings failed:\n${err}")
    endif()
  endif()
endfunction()
