# Sources and tests of the installation step (relative to ostrel/).
list(APPEND OSTREL_SOURCES
  install/copy.cc
  install/files.cc
  install/install.cc
  install/mask.cc
  install/mirzel_url.cc
  install/properties.cc
  install/zip_reader.cc
)
list(APPEND OSTREL_TESTS
)
list(APPEND OSTREL_E2E_TESTS
)
