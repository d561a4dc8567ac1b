# Included by ctest once a test program was built: lists its tests and writes CTEST_FILE, which
# gives ctest one entry per group of at most GROUP_SIZE tests of one suite, each group one run of
# the program. Starting a program under the sanitizers costs more than most of its tests (loading,
# the leak check at exit), so a run per test would spend most of the suite's time starting.
#
# It reads TEST_EXECUTABLE, TEST_WRAPPER, CTEST_FILE, WORKING_DIRECTORY, GROUP_SIZE, TEST_TIMEOUT and
# RUN_ALONE (suites whose tests each run long: one test to a group, started first).
# A group is named "<suite>" when the suite fits in one, else "<suite> (k/n)"; a test run alone is
# named "<suite>.<test>". A group's time limit is one test's limit plus a third of it for each
# further test.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
                WORKING_DIRECTORY ${WORKING_DIRECTORY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Couldn't list the tests of ${TEST_EXECUTABLE} (${status}):\n${listing}\n${errors}")
endif()

# Suites in the order listed, each with its tests.
set(suites "")
set(suite "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A typed or parameterised test's line ends in a comment naming its type or value.
  string(REGEX REPLACE "  +#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  +(.+)$")
    if(suite STREQUAL "")
      message(FATAL_ERROR "Unexpected test listing line: ${line}")
    endif()
    list(APPEND tests_of_${suite_key} "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" suite_key)
    set(tests_of_${suite_key} "")
    list(APPEND suites "${suite}")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" suite_key)
  set(tests ${tests_of_${suite_key}})
  list(LENGTH tests count)
  string(REGEX REPLACE "^.*/" "" plain_suite "${suite}")
  list(FIND RUN_ALONE "${plain_suite}" alone_at)
  if(alone_at GREATER -1)
    set(size_of_group 1)
    set(cost 1000)
  else()
    set(size_of_group ${GROUP_SIZE})
    set(cost 0)
  endif()
  math(EXPR groups "(${count} + ${size_of_group} - 1) / ${size_of_group}")
  set(group 0)
  set(first 0)
  while(first LESS count)
    math(EXPR group "${group} + 1")
    math(EXPR last "${first} + ${size_of_group} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    set(filter "")
    foreach(index RANGE ${first} ${last})
      list(GET tests ${index} test)
      if(filter STREQUAL "")
        set(filter "${suite}.${test}")
      else()
        string(APPEND filter ":${suite}.${test}")
      endif()
    endforeach()
    math(EXPR size "${last} - ${first} + 1")
    math(EXPR timeout "${TEST_TIMEOUT} + (${size} - 1) * ${TEST_TIMEOUT} / 3")
    if(size_of_group EQUAL 1)
      set(name "${filter}")
    elseif(groups EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite} (${group}/${groups})")
    endif()
    string(APPEND script
           "add_test([=[${name}]=] ${TEST_WRAPPER} ${TEST_EXECUTABLE} [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY ${WORKING_DIRECTORY} TIMEOUT ${timeout} COST ${cost})\n")
    math(EXPR first "${last} + 1")
  endwhile()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
