# The library's recorded ABI (abi/, one record per target processor,
# written by scripts/update-abi.sh), its documented declarations, and
# what the library may rely on at run time.
# The record's name is kept in the cache for the script.
set(HRX_ABI_RECORD ${CMAKE_SOURCE_DIR}/abi/libHRXAPI.${CMAKE_SYSTEM_PROCESSOR}.abi CACHE INTERNAL "")

if(HRX_BUILD_TESTS)
  # abidiff reads the types from the debug information.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    add_test(NAME abi COMMAND ${CMAKE_SOURCE_DIR}/tests/check-abi.sh $<TARGET_FILE:HRXAPI> ${HRX_ABI_RECORD})
  endif()
  add_test(NAME documented COMMAND ${CMAKE_SOURCE_DIR}/tests/check-documented.sh
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/exported-names.txt)
  add_test(NAME freestanding COMMAND ${CMAKE_SOURCE_DIR}/tests/check-freestanding.sh
    $<TARGET_FILE:HRXAPI> ${CMAKE_NM} ${CMAKE_READELF} "$<TARGET_OBJECTS:HRXAPI>")
endif()

# Without the compiler's start files the library has no .init/.fini and
# no .init_array at all: nothing runs when it is loaded or unloaded, and
# a static constructor or destructor added by mistake shows as an entry
# the freestanding test finds (or, for a destructor, fails the link on
# the missing __dso_handle).
target_link_options(HRXAPI PRIVATE -nostartfiles)
