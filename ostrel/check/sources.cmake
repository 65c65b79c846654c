# Sources and tests of the checking steps (relative to ostrel/).
list(APPEND OSTREL_SOURCES
  check/command_line.cc
  check/packages.cc
  check/contents_pending.cc
  check/services_pending.cc
)
list(APPEND OSTREL_TESTS
  check/command_line_test.cc
)
list(APPEND OSTREL_E2E_TESTS
)
