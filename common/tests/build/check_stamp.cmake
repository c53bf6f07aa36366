# Checks the build stamp (common/src/build/BuildStamp.cmake) in a scratch git repository: it
# names the commit checked out when it runs, so a build after a new commit names that commit;
# SOURCE_DATE_EPOCH fixes the time; an unchanged stamp leaves the file alone (nothing is recompiled).
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P check_stamp.cmake
set(repo "${WORK_DIR}/repo")
set(stamp "${WORK_DIR}/BuildStamp.cpp")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${repo}")

function(git)
  execute_process(COMMAND git -c user.name=stamp -c user.email=stamp@velmora.invalid ${ARGN}
                  WORKING_DIRECTORY "${repo}" RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
endfunction()
function(head out)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${repo}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${commit}" PARENT_SCOPE)
endfunction()
# stamp(<commit setting> <SOURCE_DATE_EPOCH or "">): runs the stamp as the build does.
function(stamp commit epoch)
  # git must not find the repository this scratch folder may lie in.
  if(epoch STREQUAL "")
    set(env -E env --unset=SOURCE_DATE_EPOCH GIT_CEILING_DIRECTORIES=${WORK_DIR})
  else()
    set(env -E env GIT_CEILING_DIRECTORIES=${WORK_DIR} SOURCE_DATE_EPOCH=${epoch})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${env} ${CMAKE_COMMAND} -DSOURCE_DIR=${repo} -DOUTPUT=${stamp}
                          -DCOMMIT_ID=${commit} -P "${SOURCE_DIR}/common/src/build/BuildStamp.cmake"
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "BuildStamp.cmake failed: ${err}")
  endif()
endfunction()
function(expect_stamp time commit)
  file(READ "${stamp}" text)
  if(NOT text MATCHES "build_time_text\\[\\] = \"${time}\";" OR NOT text MATCHES "commit_id_text\\[\\] = \"${commit}\";")
    message(FATAL_ERROR "expected build time ${time} and commit ${commit}; the stamp is:\n${text}")
  endif()
endfunction()

git(init -q)
file(WRITE "${repo}/a.txt" "1")
git(add a.txt)
git(commit -q -m one)
head(first)
stamp("" 1700000000)
expect_stamp("2023-11-14T22:13:20Z" "${first}")

# Unchanged: the file keeps its time stamp.
file(TIMESTAMP "${stamp}" before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
stamp("" 1700000000)
file(TIMESTAMP "${stamp}" after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "an unchanged stamp was written again")
endif()

# A new commit, then a build: the new commit, and the time now.
file(WRITE "${repo}/a.txt" "2")
git(commit -q -a -m two)
head(second)
string(TIMESTAMP year "%Y" UTC)
stamp("" "")
expect_stamp("${year}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z" "${second}")
if(first STREQUAL second)
  message(FATAL_ERROR "the scratch repository did not move")
endif()

# A commit id given as a setting wins over git's; outside git, zeros.
stamp("0123456789abcdef0123456789abcdef01234567" 0)
expect_stamp("1970-01-01T00:00:00Z" "0123456789abcdef0123456789abcdef01234567")
file(REMOVE_RECURSE "${repo}/.git")
stamp("" 0)
expect_stamp("1970-01-01T00:00:00Z" "0000000000000000000000000000000000000000")
