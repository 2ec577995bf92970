# Every library and test program is a unity build (batches of 16 sources: file-local names must
# differ within a library) and takes the shared precompiled headers below. REUSE_FROM needs the
# same compile flags and definitions in the user as in the header's own target, so nothing here
# adds any to a single library.
function(kelm_unity_build name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # GCC takes the sources of a unity file for headers and then reports each coroutine frame that
  # holds a lambda or another type of one file as a type without linkage: that is what a unity
  # file is, not a fault. Warning options do not matter to the reuse of precompiled headers.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# kelm_precompiled_headers(NAME [PROJECT] HEADERS header... [LINK lib...] [CODE_LINK lib...]): a
# target that only compiles the given headers once, for other targets to reuse; PROJECT for headers
# of this project.
#
# Under clang the header is built with -fpch-codegen: the inline functions of the headers, and the
# template instantiations that the headers themselves make, are compiled once, into an object of
# the header's own static library, and the units that reuse the header only call them. At -O0 with
# the sanitizers, code generation is most of a unit's time, and without this every unit generates
# that code of the standard library, fmt, GoogleTest, Asio and the framework again. Every target that reuses the header
# links the library (kelm_reuse_pch), and through the static libraries every program above them.
# The object calls whatever the headers' inline code calls: LINK (privately, for the compile flags)
# and CODE_LINK (the libraries of this project whose headers they are, only for the programs'
# links, so that the header waits for none of them) name them. GCC has no such option: its
# precompiled headers stay as they are.
function(kelm_precompiled_headers name)
  cmake_parse_arguments(arg "PROJECT" "" "HEADERS;LINK;CODE_LINK" ${ARGN})
  set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  # Rewritten only when it changes: a new time stamp at every configure would rebuild the library and
  # relink every program that takes the header.
  file(CONFIGURE OUTPUT ${empty} CONTENT "")
  add_library(${name} STATIC ${empty})
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  if(arg_PROJECT)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  endif()
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fpch-codegen)
    # The header itself is the source of its object (clang reads it as "ast"), compiled with the
    # target's flags; the dependency names it as Ninja knows the header's output.
    set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch)
    target_sources(${name} PRIVATE ${pch})
    set_source_files_properties(${pch} PROPERTIES LANGUAGE CXX GENERATED ON SKIP_PRECOMPILE_HEADERS ON
      OBJECT_DEPENDS ${pch} COMPILE_OPTIONS "-x;ast;-Wno-unused-command-line-argument")
    target_link_libraries(${name} INTERFACE ${arg_CODE_LINK})
    # The object holds every inline function of the headers, also those that no program calls,
    # and a few of them call functions that their library declares but does not export (a private
    # constructor of std::filesystem::path; GoogleTest's char8_t printers, left out of a library
    # built before C++20). Their calls become weak references: the programs link, and a call that
    # did reach one would stop at address zero.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} ${kelm_pch_unexported_symbols} $<TARGET_FILE:${name}> VERBATIM)
  endif()
endfunction()
set(kelm_pch_unexported_symbols
  --weaken-symbol=_ZNSt10filesystem7__cxx114path5_List4typeENS1_5_TypeE
  --weaken-symbol=_ZN7testing8internal7PrintToEPKDuPSo
  --weaken-symbol=_ZN7testing8internal15PrintU8StringToERKNSt7__cxx1112basic_stringIDuSt11char_traitsIDuESaIDuEEEPSo)

# The standard library and fmt, for the libraries; with GoogleTest and gmock, for the tests.
set(kelm_pch_headers <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view>
  <thread> <unordered_map> <utility> <vector> <fmt/format.h>)
kelm_precompiled_headers(kelm-pch HEADERS ${kelm_pch_headers} LINK kelm::deps)
kelm_precompiled_headers(kelm-test-pch HEADERS ${kelm_pch_headers} <gmock/gmock.h> <gtest/gtest.h>
  LINK kelm::deps GTest::gmock)
# kelm_reuse_pch(TARGET pch... fallback): TARGET reuses the precompiled headers of the first pch that
# it links every library of (the pch target's KELM_PCH_LIBRARIES), directly or through the libraries
# it links, and those of fallback otherwise: a header can bring its library's symbols into every
# unit (Asio's error categories, for one). The choice waits until every link is declared.
function(kelm_reuse_pch target)
  set(candidates ${ARGN})
  list(REMOVE_DUPLICATES candidates)
  list(LENGTH candidates count)
  if(count EQUAL 1)
    kelm_take_pch(${target} ${candidates})
  else()
    # A deferred call reads its variables when it runs: the names go in as they are now.
    set(names)
    foreach(c IN LISTS candidates)
      string(APPEND names " [[${c}]]")
    endforeach()
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
      CALL kelm_reuse_pch_of_links [[${target}]]${names})")
  endif()
endfunction()

function(kelm_reuse_pch_of_links target)
  set(linked)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST linked OR t MATCHES "::" OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND linked ${t})
    # An interface library (the daemon's core) names its libraries only in its interface.
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${t} ${property})
      if(links)
        string(REGEX REPLACE "\\$<LINK_ONLY:([^>]*)>" "\\1" links "${links}")
        list(APPEND queue ${links})
      endif()
    endforeach()
  endwhile()
  foreach(pch IN LISTS ARGN)
    get_target_property(needed ${pch} KELM_PCH_LIBRARIES)
    set(all_linked TRUE)
    foreach(lib IN LISTS needed)
      if(NOT lib IN_LIST linked)
        set(all_linked FALSE)
      endif()
    endforeach()
    if(all_linked OR NOT needed)
      kelm_take_pch(${target} ${pch})
      return()
    endif()
  endforeach()
endfunction()

# kelm_take_pch(TARGET pch): TARGET's units take the precompiled headers of pch, and under
# clang TARGET links the code compiled from them (see kelm_precompiled_headers).
function(kelm_take_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_libraries(${target} PRIVATE ${pch})
  endif()
endfunction()

# The headers that kelm_library and kelm_test_program give their targets. A higher layer, whose
# sources mostly parse the same headers of its own, sets its own two lists for its directory
# (server/CMakeLists.txt, the most complete header first); each target takes the first header whose
# libraries it links, and kelm-pch or kelm-test-pch otherwise: the lower layers never see its headers.
set(kelm_library_pch kelm-pch)
set(kelm_test_pch kelm-test-pch)

# kelm_test_emulator(NAME [command...]): runs the tests of program NAME under the given command
# (which then runs the program), itself under VOZARERID_TEST_LAUNCHER when that is set: the
# recorder through which scripts/ci-cost times every test.
set(VOZARERID_TEST_LAUNCHER "" CACHE STRING "Command that every test runs under (scripts/ci-cost)")
function(kelm_test_emulator name)
  set(emulator ${VOZARERID_TEST_LAUNCHER} ${ARGN})
  if(emulator)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
endfunction()

# kelm_test_program(NAME source...): a GoogleTest program with the tests' precompiled headers
# (kelm_test_pch).
function(kelm_test_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  kelm_reuse_pch(${name} ${kelm_test_pch} kelm-test-pch)
  kelm_unity_build(${name})
  kelm_test_emulator(${name})
endfunction()

# kelm_discover_test_suites(TARGET TIMEOUT seconds [EACH_TEST COST cost] [ONE_PROCESS_SUITES suite...]
#                           [ENVIRONMENT NAME=VALUE...]): the CTest tests of TARGET, found after each
# link: one that runs its GoogleTest suites in one process, and one for each long suite that
# tests/test_costs.cmake names (cmake/discover_suites.cmake). With EACH_TEST (programs whose tests
# start daemons, which lets their waits overlap) one for each test instead, except for the suites
# of ONE_PROCESS_SUITES, which run in one process each.
function(kelm_discover_test_suites target)
  cmake_parse_arguments(arg "EACH_TEST" "TIMEOUT;COST" "ONE_PROCESS_SUITES;ENVIRONMENT" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" "|" emulator "${emulator}")
  string(REPLACE ";" "|" one_process_suites "${arg_ONE_PROCESS_SUITES}")
  string(REPLACE ";" "|" environment "${arg_ENVIRONMENT}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>" "-DTEST_EMULATOR=${emulator}"
            "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DTEST_TIMEOUT=${arg_TIMEOUT}" "-DCTEST_FILE=${ctest_file}"
            "-DCOSTS_FILE=${PROJECT_SOURCE_DIR}/tests/test_costs.cmake" "-DEACH_TEST=${arg_EACH_TEST}"
            "-DTEST_COST=${arg_COST}" "-DONE_PROCESS_SUITES=${one_process_suites}" "-DENVIRONMENT=${environment}"
            -P "${PROJECT_SOURCE_DIR}/cmake/discover_suites.cmake"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kelm_library(NAME DIRS dir... [LINK lib...] [TEST_LINK lib...]): a library made of every source
# under its directories except the tests (*_test.cpp) and the entry points of executables
# (*_main.cpp); the tests beside them form NAME-tests, run by CTest, which links NAME and TEST_LINK.
function(kelm_library name)
  cmake_parse_arguments(arg "" "" "DIRS;LINK;TEST_LINK" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS arg_DIRS)
    # Not recursive: a subdirectory with sources is a library of its own.
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(f MATCHES "_main\\.cpp$")
        # entry points of executables, built by the directory's CMakeLists
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(NOT sources)
    # A directory that holds only headers so far still gives a linkable library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(CONFIGURE OUTPUT ${empty} CONTENT "")
    list(APPEND sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC kelm::deps ${arg_LINK})
  kelm_reuse_pch(${name} ${kelm_library_pch} kelm-pch)
  kelm_unity_build(${name})
  if(tests)
    kelm_test_program(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${arg_TEST_LINK})
    set(starts_daemons FALSE)
    foreach(f IN LISTS tests)
      file(STRINGS ${f} fixture REGEX "daemon_fixture\\.hpp")
      if(fixture)
        set(starts_daemons TRUE)
      endif()
    endforeach()
    # A unit test takes seconds: one that hangs is stopped after five minutes (the suites of a
    # program after ten) and tried again, instead of holding the run for good (ctest sets no
    # time-out of its own).
    if(starts_daemons)
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "VOZARERID_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 300)
    else()
      kelm_discover_test_suites(${name}-tests TIMEOUT 600)
    endif()
  endif()
endfunction()
