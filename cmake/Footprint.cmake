# What the library costs a process: nothing at load time (no start
# files, no static constructors: the freestanding test), and the probe
# that scripts/footprint.sh runs for the stack reached and the heap
# allocated by single library calls against the simulated BMC.

# Without the compiler's start files the library has no .init/.fini and
# no .init_array at all: nothing runs when it is loaded or unloaded, and
# a static constructor or destructor added by mistake shows as an entry
# the freestanding test finds (or, for a destructor, fails the link on
# the missing __dso_handle).
target_link_options(HRXAPI PRIVATE -nostartfiles)

# The sanitizer build's library has the sanitizers' constructors and
# imports: the release checks don't apply there.
if(HRX_BUILD_TESTS AND NOT HRX_SANITIZE)
  add_test(NAME freestanding COMMAND ${CMAKE_SOURCE_DIR}/tests/check-freestanding.sh
    $<TARGET_FILE:HRXAPI> ${CMAKE_NM} ${CMAKE_READELF} "$<TARGET_OBJECTS:HRXAPI>")
endif()

# The probe is non-PIE, so that the in-process route can follow its
# 32-bit table addresses on a 64-bit build machine too.
if(HRX_BUILD_TOOLS)
  add_executable(hrx-footprint-probe ${CMAKE_SOURCE_DIR}/tools/footprint-probe.cpp)
  target_link_libraries(hrx-footprint-probe PRIVATE hrxsim)
  target_compile_options(hrx-footprint-probe PRIVATE -Wall -Wextra -fno-pie)
  target_link_options(hrx-footprint-probe PRIVATE -no-pie)
  set_target_properties(hrx-footprint-probe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endif()
