# var_add_test(NAME SOURCES src... [LIBS lib...] [ENVIRONMENT VAR=value...])
#
# One GoogleTest executable; every test case becomes a CTest test of its own,
# so each runs in a fresh process (the library's state is process-wide).
set(VAR_TEST_BIN_DIR ${PROJECT_BINARY_DIR}/test-bin)
set(VAR_TEST_TIMEOUT 120 CACHE STRING "Seconds a single test may run")

# Debian's libzmq and libspdlog are not built with ThreadSanitizer, so their
# internal hand-offs (lock-free queues, eventfd wake-ups) are invisible to it
# and read as races inside those libraries. This keeps the checking to
# instrumented code, which is all of ours. Every test of a ThreadSanitizer
# build gets it, through var_add_test or var_sanitizer_test_properties.
set(VAR_TEST_SANITIZER_PROPERTIES "")
if(VAR_SANITIZE_THREAD)
  set(VAR_TEST_SANITIZER_PROPERTIES
    ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:ignore_noninstrumented_modules=1")
endif()

# For tests made with add_test.
function(var_sanitizer_test_properties)
  if(VAR_TEST_SANITIZER_PROPERTIES)
    set_tests_properties(${ARGN} PROPERTIES ${VAR_TEST_SANITIZER_PROPERTIES})
  endif()
endfunction()

function(var_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # For the helpers shared by every part's tests, under testing/.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VAR_TEST_BIN_DIR})
  # An empty value would vanish from the list and shift every later pair.
  set(properties TIMEOUT ${VAR_TEST_TIMEOUT} ${VAR_TEST_SANITIZER_PROPERTIES})
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
