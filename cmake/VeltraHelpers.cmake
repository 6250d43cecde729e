# veltra_area(<area> [DEPS <targets>...]): one static library per folder of src/,
# built from every .cpp file in it.
function(veltra_area area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  set(target veltra_${area})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC veltra_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE veltra_options ${ARG_DEPS})
  endif()
endfunction()

# Test programs compile their files in batches (one translation unit per batch): the shared
# headers (gtest, the standard library) are parsed once per batch, not once per file. File-local
# names must therefore be unique within a test program.
set(VELTRA_TEST_UNITY_BATCH 5)
function(veltra_unity_tests target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRA_TEST_UNITY_BATCH})
endfunction()

# veltra_unit_tests(<area>): one GoogleTest program per folder of tests/unit/.
function(veltra_unit_tests area)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/${area}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target veltra_${area}_tests)
  add_executable(${target} ${sources})
  veltra_unity_tests(${target})
  target_link_libraries(${target} PRIVATE veltra_${area} veltra_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
