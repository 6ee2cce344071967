# .deb packages of the install components, for the target processor:
#   libhrxapi1     runtime: libHRXAPI.so.1 and libhrxhost.so.1
#   libhrxapi-dev  development: headers, link names, pkg-config, CMake package
#   libhrxapi1-dbgsym  the runtime's debug information
# scripts/package.sh configures a tree for them (prefix /usr, multiarch
# libdir) and runs cpack there.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
  OUTPUT_VARIABLE HRX_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(HRX_DPKG_ARCHITECTURE dpkg-architecture)
if(HRX_MULTIARCH AND HRX_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${HRX_DPKG_ARCHITECTURE} -t ${HRX_MULTIARCH} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE HRX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(HRX_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HRX_DEB_ARCH})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hrxapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libHRXAPI maintainers <hrxapi@localhost>" CACHE STRING "Maintainer of the .deb packages")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The objects' debug information goes to -dbgsym packages, split off by
# the target's own binutils.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# Installs from a staging DESTDIR with the configured prefix, so that the
# pkg-config files name the prefix the package installs under.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libhrxapi1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "BMC porting library, libHRXAPI.so.1
The shared library through which a BMC's porting code runs IPMI commands,
reaches the sensor monitor's control table and the non-volatile image in
System V shared memory, and drives LEDs and the beeper; with libhrxhost.so.1,
an implementation of the host services that it imports (named-pipe queues,
debug output, global mutex, file locks, platform identity).")
# The shlibs file and the ldconfig trigger that a library package carries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libhrxapi-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libhrxapi1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "BMC porting library, development files
Headers (HRXAPI.h, hrxapi/*.h, hrxhost.h), link names, pkg-config files
(hrxapi, hrxhost) and the CMake package (find_package(HRXAPI): targets
HRXAPI::HRXAPI and HRXAPI::hrxhost) of libHRXAPI.")

# hrx, the console tool, with its man page and bash completion.
if(TARGET hrx)
  list(APPEND CPACK_COMPONENTS_ALL hrx)
  set(CPACK_DEBIAN_HRX_PACKAGE_NAME hrx)
  set(CPACK_DEBIAN_HRX_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_HRX_PACKAGE_DEPENDS "libhrxapi1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
  set(CPACK_DEBIAN_HRX_DESCRIPTION "BMC console tool for libHRXAPI
hrx runs every family of libHRXAPI from a board's console: IPMI commands
through the message handler (device, chassis, events, alerts, SEL, SDR,
FRU, sensors), the sensor monitor's control table, the non-volatile files
and NVR image, LEDs and the beeper; as aligned text or JSON.")
  set(HRX_TOOL_FILE "$<TARGET_FILE:hrx>")
endif()

# The libc6 that the runtime package needs follows from the symbol
# versions the built libraries use; cpack reads them when it runs.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackRuntimeLibraries.cmake CONTENT
  "set(HRX_RUNTIME_LIBRARIES \"$<TARGET_FILE:HRXAPI>;$<TARGET_FILE:hrxhost>\")\nset(HRX_READELF \"${CMAKE_READELF}\")\nset(HRX_TOOL_FILE \"${HRX_TOOL_FILE}\")\n")
set(CPACK_HRX_RUNTIME_LIBRARIES_FILE ${CMAKE_BINARY_DIR}/CPackRuntimeLibraries.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackDepends.cmake)

include(CPack)
