# Writes the build stamp (build time and commit id) when the program is built, so that an
# incremental build after a commit names the new commit. Run by the velmora_build_stamp target:
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file.cpp> [-DCOMMIT_ID=<40 hex>] -P BuildStamp.cmake
# The build time is the current UTC time, or SOURCE_DATE_EPOCH when that is set (string(TIMESTAMP)
# honours it), so that two builds of one commit can be byte-identical. The file is rewritten only
# when its text changes.
if(COMMIT_ID STREQUAL "")
  execute_process(COMMAND git rev-parse HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE COMMIT_ID OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0 OR NOT COMMIT_ID MATCHES "^[0-9a-f]+$")
    set(COMMIT_ID "0000000000000000000000000000000000000000")
  endif()
endif()
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "// Written by BuildStamp.cmake at every build.
namespace velmora::detail {
extern const char build_time_text[] = \"${build_time}\";
extern const char commit_id_text[] = \"${COMMIT_ID}\";
}  // namespace velmora::detail
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
