# Every library and test program is a unity build: batches of 16 sources, so file-local names
# must differ within a library.
function(kelm_unity_build name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # GCC takes the sources of a unity file for headers and then reports each coroutine frame that
  # holds a lambda or another type of one file as a type without linkage: that is what a unity
  # file is, not a fault.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# kelm_library(NAME DIRS dir... [LINK lib...] [TEST_LINK lib...]): a library made of every source
# under its directories except the tests (*_test.cpp) and the entry points of executables
# (*_main.cpp); the tests beside them form NAME-tests, run by CTest, which links NAME and TEST_LINK.
function(kelm_library name)
  cmake_parse_arguments(arg "" "" "DIRS;LINK;TEST_LINK" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS arg_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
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
    file(WRITE ${empty} "")
    list(APPEND sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC kelm::deps ${arg_LINK})
  kelm_unity_build(${name})
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${arg_TEST_LINK} GTest::gmock GTest::gtest_main)
    kelm_unity_build(${name}-tests)
    gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VOZARERID_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
