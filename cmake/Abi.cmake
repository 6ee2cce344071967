# The library's recorded ABI (abi/, one record per target processor,
# written by scripts/update-abi.sh) and its documented declarations.
# The record's name is kept in the cache for the script.
set(HRX_ABI_RECORD ${CMAKE_SOURCE_DIR}/abi/libHRXAPI.${CMAKE_SYSTEM_PROCESSOR}.abi CACHE INTERNAL "")

if(HRX_BUILD_TESTS)
  # abidiff reads the types from the debug information. The sanitizer
  # build's library is instrumented and built by another compiler: its
  # ABI is not the release one's.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$" AND NOT HRX_SANITIZE)
    add_test(NAME abi COMMAND ${CMAKE_SOURCE_DIR}/tests/check-abi.sh $<TARGET_FILE:HRXAPI> ${HRX_ABI_RECORD})
  endif()
  add_test(NAME documented COMMAND ${CMAKE_SOURCE_DIR}/tests/check-documented.sh
    ${CMAKE_SOURCE_DIR}/include ${HRX_EXPORTED_NAMES})
endif()
