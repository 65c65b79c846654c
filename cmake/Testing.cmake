# SPDX-License-Identifier: Apache-2.0
# Tests that run ostrel as root outside a GoogleTest binary (those bring
# their own, test_util.cc) give it this lock directory and this state
# directory, so that no test run uses the machine's /run/ostrel or
# /var/lib/ostrel.
set(OSTREL_TEST_LOCK_DIR ${CMAKE_BINARY_DIR}/test-locks)
set(OSTREL_TEST_STATE_DIR ${CMAKE_BINARY_DIR}/test-state)

# add_gtest(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest binary registered with CTest test by test.
function(add_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # An empty LABELS value would swallow the next word ("TIMEOUT" became a
  # label and the limit was lost), so it is passed only when given.
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
