# SPDX-License-Identifier: Apache-2.0
# skip_part(VAR WHAT WHY): the part WHAT cannot be built because of WHY. With
# REQUIRE_ALL_PARTS that stops the configuration; otherwise VAR is turned off
# for this run (the cached choice stays, so that the part comes back once its
# toolchain is installed) and the configuration says what it left out.
macro(skip_part var what why)
  if(REQUIRE_ALL_PARTS)
    message(FATAL_ERROR "${what} cannot be built: ${why}")
  endif()
  message(NOTICE "-- Skipping ${what}: ${why}")
  set(${var} OFF)
endmacro()
