# SPDX-License-Identifier: Apache-2.0
# deb_gzip(SRC OUT): OUT is SRC compressed with gzip -9n (no name, no time
# stamp), the form Debian wants for manual pages and changelogs. CPack
# compresses nothing itself. Rebuilt when SRC changes.
function(deb_gzip src out)
  get_filename_component(dir ${out} DIRECTORY)
  string(REGEX REPLACE "\\.gz$" "" plain ${out})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${plain}
    COMMAND gzip -9nf ${plain}
    DEPENDS ${src}
    VERBATIM)
endfunction()
