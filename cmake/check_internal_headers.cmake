# Checks that a library's internal headers (<library folder>/internal/x.h, see VelmoraTargets.cmake)
# are named only by that library:
#   - an include that names internal/ is always the form "internal/x.h" (never "net/internal/x.h",
#     which would reach into another library through the public include folder);
#   - the file that writes it is in the library's folder, in its internal/ folder, or in its tests
#     (common/tests/<the same path as under common/src>), and <library folder>/internal/x.h exists;
#   - no public header (a header outside internal/) includes one, so the installed headers, which
#     leave internal/ out, are complete.
#   cmake -DSOURCE_DIR=<tree> -P check_internal_headers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(_folders common NativeUpdater tools bench packaging)
set(_patterns)
foreach(_folder IN LISTS _folders)
  foreach(_ext IN ITEMS h cpp in)
    list(APPEND _patterns "${SOURCE_DIR}/${_folder}/*.${_ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" ${_patterns})

set(_faults)
set(_seen 0)
foreach(_file IN LISTS _files)
  file(STRINGS "${SOURCE_DIR}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*internal/")
  foreach(_line IN LISTS _lines)
    math(EXPR _seen "${_seen} + 1")
    string(REGEX MATCH "[\"<]([^\">]*)[\">]" _ "${_line}")
    set(_name "${CMAKE_MATCH_1}")
    if(NOT _name MATCHES "^internal/[^/]+$")
      list(APPEND _faults "${_file}: \"${_name}\" names internal headers of another folder")
      continue()
    endif()
    cmake_path(GET _file PARENT_PATH _dir)
    cmake_path(GET _dir FILENAME _last)
    if(_last STREQUAL "internal")
      cmake_path(GET _dir PARENT_PATH _dir)
    elseif(_file MATCHES "\\.h$")
      list(APPEND _faults "${_file}: a public header includes the internal header \"${_name}\"")
      continue()
    endif()
    string(REGEX REPLACE "^common/tests/" "common/src/" _library "${_dir}")
    if(NOT _library MATCHES "^common/src/" OR NOT EXISTS "${SOURCE_DIR}/${_library}/${_name}")
      list(APPEND _faults "${_file}: \"${_name}\" is not an internal header of its own library (${_library})")
    endif()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "internal headers named outside their library:\n  ${_text}")
endif()
if(_seen EQUAL 0)
  message(FATAL_ERROR "no include of an internal header found under ${SOURCE_DIR}: the check reads the wrong tree")
endif()
message(STATUS "${_seen} includes of internal headers, each from its own library")
