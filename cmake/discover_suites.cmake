# Run after a test program is linked (cmake -P, from kelm_discover_test_suites): asks the program
# for its GoogleTest suites and writes CTEST_FILE, which adds one CTest test per suite, running the
# suite's tests in one process, named "<program>/<suite>" (suites of different programs may share a
# name).
#
#   TEST_EXECUTABLE  the program
#   TEST_EMULATOR    the command it runs under, its words joined by "|" (may be empty)
#   SOURCE_DIR       handed to the tests as VOZARERID_SOURCE_DIR
#   TEST_TIMEOUT     seconds a suite may take
#   CTEST_FILE       the file to write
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
set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line is "Name." (typed suites add "  # TypeParam = ..."); its tests follow indented.
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${program}/${suite}")
    string(APPEND content
      "add_test([==[${name}]==]${command} [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[VOZARERID_SOURCE_DIR=${SOURCE_DIR}]==]"
      " TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
