# Sources and tests of the installation step (relative to ostrel/).
list(APPEND OSTREL_SOURCES
  install/copy.cc
  install/install.cc
  install/mask.cc
  install/mirzel_url.cc
  install/properties.cc
  install/zip_reader.cc
)
list(APPEND OSTREL_TESTS
  install/copy_test.cc
  install/install_test.cc
  install/mask_test.cc
  install/mirzel_url_test.cc
  install/properties_test.cc
  install/zip_testing.cc
)
list(APPEND OSTREL_E2E_TESTS
  install/zip_testing.cc
  tests/install_e2e_test.cc
)
