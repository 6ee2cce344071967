# What the library costs a process: nothing at load time (linked without
# start files, no static constructors: the freestanding test). The stack
# and heap that single calls reach are measured by hrx-footprint-probe
# (probes/), which scripts/footprint.sh runs.

# The sanitizer build's library has the sanitizers' constructors and
# imports: the release checks don't apply there.
if(HRX_BUILD_TESTS AND NOT HRX_SANITIZE)
  add_test(NAME freestanding COMMAND ${CMAKE_SOURCE_DIR}/tests/check-freestanding.sh
    $<TARGET_FILE:HRXAPI> ${CMAKE_NM} ${CMAKE_READELF} "$<TARGET_OBJECTS:HRXAPI>" ${HRX_LIBC})
endif()

# docs/footprint.md gives the MIPS build's figures: sizes, the stack of
# every function from the call graphs, what the probe measures under
# qemu-mips. scripts/footprint.sh writes it anew after a change.
if(HRX_BUILD_TESTS AND CMAKE_SYSTEM_PROCESSOR STREQUAL mips AND TARGET hrx-footprint-probe AND TARGET hrx)
  add_test(NAME footprint COMMAND ${CMAKE_SOURCE_DIR}/scripts/footprint.sh --build ${CMAKE_BINARY_DIR} --check)
  set_tests_properties(footprint PROPERTIES TIMEOUT 600)
endif()
