# Runs velmora-logdata as an operator does: keygen, protect a CR LF log, decrypt it back, and
# decrypt a log with one altered block; then logs with other line ends, a folder for a log,
# standard output on a full disk, public-key, a secret key file that others can read, a line
# that mentions "[DATA]" and a public key the configure step refuses.
#   cmake -DTOOL=<exe> [-DEMULATOR=<a|b|c>] -DWORK_DIR=<scratch> -P round_trip.cmake
string(REPLACE "|" ";" runner "${EMULATOR}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(tool expected_code)
  cmake_parse_arguments(R "" "INPUT;OUTPUT;ERROR" "ARGS" ${ARGN})
  if(R_OUTPUT MATCHES "^/")
    set(output_file "${R_OUTPUT}")
  else()
    set(output_file "${WORK_DIR}/${R_OUTPUT}")
  endif()
  set(io)
  if(R_INPUT)
    list(APPEND io INPUT_FILE "${R_INPUT}")
  endif()
  execute_process(COMMAND ${runner} "${TOOL}" ${R_ARGS} ${io}
                  WORKING_DIRECTORY "${WORK_DIR}"
                  RESULT_VARIABLE code OUTPUT_FILE "${output_file}" ERROR_VARIABLE err)
  if(NOT code EQUAL expected_code)
    message(FATAL_ERROR "velmora-logdata ${R_ARGS}: exit ${code}, expected ${expected_code}\n${err}")
  endif()
  set(${R_ERROR} "${err}" PARENT_SCOPE)
endfunction()

# Paths relative to the working directory work the same under Wine.
tool(0 ARGS keygen secret.key OUTPUT public.txt ERROR err)
file(READ "${WORK_DIR}/public.txt" public)
string(STRIP "${public}" public)
if(NOT public MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "keygen printed \"${public}\"")
endif()
file(READ "${WORK_DIR}/secret.key" secret)
if(NOT secret MATCHES "^[0-9a-f]+\n$" OR public STREQUAL "")
  message(FATAL_ERROR "the secret key file is not 64 hex digits and LF")
endif()
tool(2 ARGS keygen secret.key OUTPUT again.txt ERROR err)
file(READ "${WORK_DIR}/secret.key" secret_after)
if(NOT secret_after STREQUAL secret)
  message(FATAL_ERROR "keygen overwrote an existing secret key file")
endif()

# Bodies with CR LF ends, an empty one, UTF-8, and a last line without an end.
string(ASCII 13 CR)
set(bodies "first body${CR}\n${CR}\nsecond: héllo${CR}\nlast line without end")
file(WRITE "${WORK_DIR}/bodies.txt" "${bodies}")
tool(0 ARGS protect ${public} INPUT "${WORK_DIR}/bodies.txt" OUTPUT blocks.txt ERROR err)
file(READ "${WORK_DIR}/blocks.txt" blocks)
if(blocks MATCHES "body|llo|without")
  message(FATAL_ERROR "a body is readable in the protected output:\n${blocks}")
endif()

tool(0 ARGS decrypt secret.key blocks.txt OUTPUT opened.txt ERROR err)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/bodies.txt" "${WORK_DIR}/opened.txt"
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "decrypt did not restore the lines byte for byte (see ${WORK_DIR}/opened.txt)")
endif()
if(err MATCHES "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  message(FATAL_ERROR "decrypt printed hexadecimal on stderr:\n${err}")
endif()

# (file(READ) drops CR characters, so the altered log is edited in hexadecimal form.)
function(text_from_hex hex out)
  set(text "")
  string(LENGTH "${hex}" length)
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    math(EXPR code "0x${byte}")
    string(ASCII ${code} char)
    string(APPEND text "${char}")
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The second line's block with one digit changed: reported with its number, copied unchanged;
# the lines around it still open.
file(WRITE "${WORK_DIR}/three.txt" "one${CR}\ntwo${CR}\nthree${CR}\n")
tool(0 ARGS protect ${public} INPUT "${WORK_DIR}/three.txt" OUTPUT three-blocks.txt ERROR err)
file(READ "${WORK_DIR}/three-blocks.txt" hex HEX)
string(FIND "${hex}" "0d0a" first_end)
math(EXPR second_start "${first_end} + 4")
math(EXPR digit_at "${second_start} + 2 * 100")
string(SUBSTRING "${hex}" ${digit_at} 2 digit)
if(digit STREQUAL "30")
  set(other 31)
else()
  set(other 30)
endif()
string(SUBSTRING "${hex}" 0 ${digit_at} head)
math(EXPR after "${digit_at} + 2")
string(SUBSTRING "${hex}" ${after} -1 tail)
set(altered_hex "${head}${other}${tail}")
text_from_hex("${altered_hex}" altered)
file(WRITE "${WORK_DIR}/altered.txt" "${altered}")
tool(1 ARGS decrypt secret.key INPUT "${WORK_DIR}/altered.txt" OUTPUT altered-opened.txt ERROR err)
if(NOT err MATCHES "line 2:" OR err MATCHES "line [13]:")
  message(FATAL_ERROR "the altered block was not reported alone with its line number:\n${err}")
endif()
string(SUBSTRING "${altered_hex}" ${second_start} -1 altered_rest)
string(FIND "${altered_rest}" "0d0a" second_length)
math(EXPR second_length "${second_length} + 4")
string(SUBSTRING "${altered_rest}" 0 ${second_length} altered_line)
file(READ "${WORK_DIR}/altered-opened.txt" out_hex HEX)
# "one" CR LF, the altered line as it was, "three" CR LF.
if(NOT out_hex STREQUAL "6f6e650d0a${altered_line}74687265650d0a")
  message(FATAL_ERROR "decrypt of the altered log gave ${out_hex}")
endif()

tool(2 ARGS decrypt missing.key blocks.txt OUTPUT none.txt ERROR err)
tool(2 ARGS OUTPUT none.txt ERROR err)

# A log whose lines end in a lone CR: both blocks open, the ends stay.
file(WRITE "${WORK_DIR}/cr-bodies.txt" "first${CR}second${CR}")
tool(0 ARGS protect ${public} INPUT "${WORK_DIR}/cr-bodies.txt" OUTPUT cr.log ERROR err)
tool(0 ARGS decrypt secret.key cr.log OUTPUT cr-opened.txt ERROR err)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/cr-bodies.txt" "${WORK_DIR}/cr-opened.txt"
                RESULT_VARIABLE differ)
if(differ OR NOT err STREQUAL "")
  message(FATAL_ERROR "decrypt of a CR-only log did not open both blocks (see ${WORK_DIR}/cr-opened.txt)\n${err}")
endif()

# Several blocks on one line, after a record header.
file(WRITE "${WORK_DIR}/ab.txt" "alpha\nbeta\n")
tool(0 ARGS protect ${public} INPUT "${WORK_DIR}/ab.txt" OUTPUT ab-blocks.txt ERROR err)
file(READ "${WORK_DIR}/ab-blocks.txt" ab_blocks)
string(REPLACE "\n" "" ab_blocks "${ab_blocks}")
set(head "[Info: 2026-12-21 00:00:00.0000000: NetQueue(1)] ")
file(WRITE "${WORK_DIR}/one-line.log" "${head}${ab_blocks}\n")
tool(0 ARGS decrypt secret.key one-line.log OUTPUT one-line-opened.txt ERROR err)
file(READ "${WORK_DIR}/one-line-opened.txt" opened)
if(NOT opened STREQUAL "${head}alphabeta\n")
  message(FATAL_ERROR "decrypt of two blocks on one line gave \"${opened}\"")
endif()

# A folder where the log (or standard input) should be.
file(MAKE_DIRECTORY "${WORK_DIR}/folder.log")
tool(2 ARGS decrypt secret.key folder.log OUTPUT folder-out.txt ERROR err)
if(NOT err MATCHES "folder")
  message(FATAL_ERROR "decrypt of a folder said: ${err}")
endif()
tool(2 ARGS decrypt secret.key INPUT "${WORK_DIR}/folder.log" OUTPUT folder-in.txt ERROR err)
if(NOT err MATCHES "cannot read standard input")
  message(FATAL_ERROR "decrypt of a folder on standard input said: ${err}")
endif()

# Standard output on a full disk: a failure, and keygen leaves no secret key behind.
if(EXISTS /dev/full)
  tool(2 ARGS decrypt secret.key blocks.txt OUTPUT /dev/full ERROR err)
  if(NOT err MATCHES "cannot write standard output")
    message(FATAL_ERROR "decrypt to a full disk said: ${err}")
  endif()
  tool(2 ARGS keygen unseen.key OUTPUT /dev/full ERROR err)
  if(EXISTS "${WORK_DIR}/unseen.key" OR NOT err MATCHES "no key pair was made")
    message(FATAL_ERROR "keygen to a full disk left a secret key file or said: ${err}")
  endif()
endif()

# public-key prints what keygen printed.
tool(0 ARGS public-key secret.key OUTPUT public-again.txt ERROR err)
file(READ "${WORK_DIR}/public-again.txt" public_again)
if(NOT public_again STREQUAL "${public}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "public-key printed \"${public_again}\" (keygen: ${public})\n${err}")
endif()

# A secret key file that others can read: a warning, and the key still works. (Under Wine the
# file's access list is made from its mode bits.)
file(CHMOD "${WORK_DIR}/secret.key" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
tool(0 ARGS public-key secret.key OUTPUT public-exposed.txt ERROR err)
if(NOT err MATCHES "warning: the secret key file secret.key can be read by")
  message(FATAL_ERROR "no warning for a secret key file others can read: \"${err}\"")
endif()

# A line that mentions "[DATA]" is plain text: unchanged, exit 0, no report.
file(WRITE "${WORK_DIR}/mention.log" "[Info: x(1)] see [DATA] here${CR}\n[DATA]\n")
tool(0 ARGS decrypt secret.key mention.log OUTPUT mention-out.txt ERROR err)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/mention.log" "${WORK_DIR}/mention-out.txt"
                RESULT_VARIABLE differ)
if(differ OR err MATCHES "line [0-9]")
  message(FATAL_ERROR "decrypt changed or reported a line that mentions [DATA]:\n${err}")
endif()

# protect refuses a key the configure step refuses, with its reason.
string(REPEAT "f" 64 not_canonical)
tool(2 ARGS protect ${not_canonical} INPUT "${WORK_DIR}/bodies.txt" OUTPUT refused.txt ERROR err)
if(NOT err MATCHES "PUBLIC_KEY_HEX must be a public key as printed by velmora-logdata keygen; it is not a canonical key")
  message(FATAL_ERROR "protect with 64 f's said: ${err}")
endif()
