# Run after a test program is linked (cmake -P, from kelm_discover_test_suites): asks the program
# for its GoogleTest suites and writes CTEST_FILE. Every suite of the program runs in one process,
# a CTest test named "<program>", except the suites that COSTS_FILE names "<program>/<suite>" (those
# that take long): each of them is a test of its own under that name, which ctest starts first and
# runs beside the rest.
#
# With EACH_TEST (the daemon tests, which spend their time waiting for their processes) each test
# is a CTest test of its own, "<suite>.<test>", except the suites of ONE_PROCESS_SUITES: each of them
# runs in one process, as the test "<suite>", with VOZARERID_SHARED_DAEMON=1 in its environment (a
# daemon fixture then keeps its daemon from one test of the suite to the next).
#
#   TEST_EXECUTABLE    the program
#   TEST_EMULATOR      the command it runs under, its words joined by "|" (may be empty)
#   SOURCE_DIR         handed to the tests as VOZARERID_SOURCE_DIR
#   ENVIRONMENT        more NAME=VALUE for the tests, joined by "|" (may be empty)
#   TEST_TIMEOUT       seconds a test may take (a suite in one process: a minute more for each test)
#   TEST_COST          with EACH_TEST: the cost of a test (a suite in one process: that much for each)
#   COSTS_FILE         the set_tests_properties(... COST ...) calls of the long tests
#   CTEST_FILE         the file to write
cmake_policy(SET CMP0057 NEW)
string(REPLACE "|" ";" emulator "${TEST_EMULATOR}")
execute_process(COMMAND ${emulator} "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

set(command "")
foreach(word IN LISTS emulator ITEMS "${TEST_EXECUTABLE}")
  string(APPEND command " [==[${word}]==]")
endforeach()

get_filename_component(program "${TEST_EXECUTABLE}" NAME)
string(REGEX REPLACE "-tests$" "" program "${program}")
file(READ "${COSTS_FILE}" costs)

set(content "")
set(environment "VOZARERID_SOURCE_DIR=${SOURCE_DIR}")
if(ENVIRONMENT)
  string(APPEND environment "|${ENVIRONMENT}")
endif()

# add_program_test(NAME [argument...]): a test that runs the program with the arguments, for TIMEOUT
# seconds (TEST_TIMEOUT when unset), with SHARED set in a process that shares its daemon; COST,
# when set, is its cost.
function(add_program_test name)
  set(arguments "")
  foreach(word IN LISTS ARGN)
    string(APPEND arguments " [==[${word}]==]")
  endforeach()
  set(variables "${environment}")
  if(SHARED)
    string(APPEND variables "|VOZARERID_SHARED_DAEMON=1")
  endif()
  string(REPLACE "|" ";" variables "${variables}")
  if(NOT DEFINED TIMEOUT)
    set(TIMEOUT ${TEST_TIMEOUT})
  endif()
  set(properties "ENVIRONMENT [==[${variables}]==] TIMEOUT ${TIMEOUT}")
  if(DEFINED COST)
    string(APPEND properties " COST ${COST}")
  endif()
  string(APPEND content "add_test([==[${name}]==]${command}${arguments})\n"
    "set_tests_properties([==[${name}]==] PROPERTIES ${properties})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

set(long_suites "")
set(other_suites 0)
string(REPLACE "\n" ";" lines "${listing}")
if(EACH_TEST)
  string(REPLACE "|" ";" one_process_suites "${ONE_PROCESS_SUITES}")
  set(suite "")
  set(COST ${TEST_COST})
  # add_suite_test(): the suite read last, in one process, when ONE_PROCESS_SUITES names it.
  function(add_suite_test)
    if(suite AND suite IN_LIST one_process_suites)
      math(EXPR COST "${TEST_COST} * ${suite_tests}")
      math(EXPR TIMEOUT "${TEST_TIMEOUT} + 60 * ${suite_tests}")
      set(SHARED TRUE)
      add_program_test("${suite}" "--gtest_filter=${suite}.*")
      set(content "${content}" PARENT_SCOPE)
    endif()
  endfunction()
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.( |$)")
      add_suite_test()
      set(suite "${CMAKE_MATCH_1}")
      set(suite_tests 0)
    elseif(line MATCHES "^  ([^ ]+)")
      math(EXPR suite_tests "${suite_tests} + 1")
      if(NOT suite IN_LIST one_process_suites)
        add_program_test("${suite}.${CMAKE_MATCH_1}" "--gtest_filter=${suite}.${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  add_suite_test()
  file(WRITE "${CTEST_FILE}" "${content}")
  return()
endif()
foreach(line IN LISTS lines)
  # A suite line is "Name." (typed suites add "  # TypeParam = ..."); its tests follow indented.
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${program}/${suite}")
    string(FIND "${costs}" "[==[${name}]==]" listed)
    if(listed EQUAL -1)
      math(EXPR other_suites "${other_suites} + 1")
      continue()
    endif()
    list(APPEND long_suites "${suite}.*")
    add_program_test("${name}" "--gtest_filter=${suite}.*")
  endif()
endforeach()
if(other_suites GREATER 0)
  # A test process costs a sixth of a processor-second before its first test and after its last
  # (loading a sanitizer-sized program, the leak check at its end): one for the suites of a program
  # instead of one for each saves a tenth of the unit tests' time. The number of its suites is its
  # cost, so that ctest starts the largest of them early.
  set(filter "")
  if(long_suites)
    list(JOIN long_suites ":" excluded)
    set(filter "--gtest_filter=-${excluded}")
  endif()
  set(COST ${other_suites})
  add_program_test("${program}" ${filter})
endif()
file(WRITE "${CTEST_FILE}" "${content}")
