# Runs the exit_while_logging program RUNS times; every run must exit 0 with an empty standard
# error (a sanitizer reports there) and leave a log of whole lines only.
#   cmake -DPROGRAM=<exe> [-DEMULATOR=<a|b|c>] -DRUNS=<n> -DWORK_DIR=<scratch> -P exit_while_logging.cmake
string(REPLACE "|" ";" runner "${EMULATOR}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A line: the header of a record, then either the clear message or a "[DATA]" block.
set(header "\\[(Info|Warning): [0-9-]+ [0-9:]+\\.[0-9][0-9][0-9][0-9][0-9][0-9][0-9]: ExitWhileLogging\\([0-9]+\\)\\] ")
set(line_pattern "^${header}(thread [0-3] line [0-9]+|main returns|\\[DATA\\][0-9a-f]+)$")

foreach(run RANGE 1 ${RUNS})
  # A relative log path means the same under Wine.
  execute_process(COMMAND ${runner} "${PROGRAM}" log.txt
                  WORKING_DIRECTORY "${WORK_DIR}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT code EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "run ${run}: exit ${code}\n${out}${err}")
  endif()
  file(READ "${WORK_DIR}/log.txt" log)
  string(REPLACE "\r\n" "\n" log "${log}")
  if(NOT log MATCHES "main returns\n")
    message(FATAL_ERROR "run ${run}: the log lacks the last line of main")
  endif()
  string(REGEX REPLACE "\n$" "" log "${log}")
  string(REPLACE ";" "," log "${log}")
  string(REPLACE "\n" ";" log "${log}")
  foreach(line IN LISTS log)
    if(NOT line MATCHES "${line_pattern}")
      message(FATAL_ERROR "run ${run}: a line that is not a whole record: \"${line}\"")
    endif()
  endforeach()
endforeach()
