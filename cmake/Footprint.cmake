# What the library costs a process: nothing at load time (linked without
# start files, no static constructors: the freestanding test), and the probe
# that scripts/footprint.sh runs for the stack reached and the heap
# allocated by single library calls against the simulated BMC.

# The sanitizer build's library has the sanitizers' constructors and
# imports: the release checks don't apply there.
if(HRX_BUILD_TESTS AND NOT HRX_SANITIZE)
  add_test(NAME freestanding COMMAND ${CMAKE_SOURCE_DIR}/tests/check-freestanding.sh
    $<TARGET_FILE:HRXAPI> ${CMAKE_NM} ${CMAKE_READELF} "$<TARGET_OBJECTS:HRXAPI>")
endif()

# The probe runs the commands by the in-process route too.
if(HRX_BUILD_TOOLS)
  add_executable(hrx-footprint-probe ${CMAKE_SOURCE_DIR}/tools/footprint-probe.cpp)
  target_link_libraries(hrx-footprint-probe PRIVATE hrxdoubles)
  hrx_target(hrx-footprint-probe NON_PIE)
endif()
