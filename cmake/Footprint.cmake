# The footprint probe (scripts/footprint.sh runs it): stack reached and
# heap allocated by single library calls against the simulated BMC.
# Non-PIE, so that the in-process route can follow its 32-bit table
# addresses on a 64-bit build machine too.
if(HRX_BUILD_TOOLS)
  add_executable(hrx-footprint-probe ${CMAKE_SOURCE_DIR}/tools/footprint-probe.cpp)
  target_link_libraries(hrx-footprint-probe PRIVATE hrxsim)
  target_compile_options(hrx-footprint-probe PRIVATE -Wall -Wextra -fno-pie)
  target_link_options(hrx-footprint-probe PRIVATE -no-pie)
  set_target_properties(hrx-footprint-probe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endif()
