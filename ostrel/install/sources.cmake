# Sources and tests of the installation step (relative to ostrel/).
list(APPEND OSTREL_SOURCES
  install/install_pending.cc
)
list(APPEND OSTREL_TESTS
)
list(APPEND OSTREL_E2E_TESTS
)
