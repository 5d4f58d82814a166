# var_add_test(NAME SOURCES src... [LIBS lib...] [ENVIRONMENT VAR=value...])
#
# One GoogleTest executable; every test case becomes a CTest test of its own,
# so each runs in a fresh process (the library's state is process-wide).
set(VAR_TEST_BIN_DIR ${PROJECT_BINARY_DIR}/test-bin)
set(VAR_TEST_TIMEOUT 120 CACHE STRING "Seconds a single test may run")

function(var_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VAR_TEST_BIN_DIR})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${VAR_TEST_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
