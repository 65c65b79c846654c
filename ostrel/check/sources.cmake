# Sources and tests of the checking steps (relative to ostrel/).
list(APPEND OSTREL_SOURCES
  check/command_line.cc
  check/contents.cc
  check/dialects.cc
  check/packages.cc
  check/services.cc
  constant/db_type.cc
  util/unicode_case.cc
)
list(APPEND OSTREL_TESTS
  check/command_line_test.cc
  check/contents_test.cc
  check/dialects_test.cc
  check/packages_test.cc
  check/services_test.cc
  constant/db_type_test.cc
  util/unicode_case_test.cc
)
list(APPEND OSTREL_E2E_TESTS
  tests/checks_packages_e2e_test.cc
  tests/checks_services_e2e_test.cc
  tests/checks_contents_e2e_test.cc
)
