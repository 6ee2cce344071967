# .deb packages of the install components, for the target processor:
#   libhrxapi1         runtime: libHRXAPI.so.1 and libhrxhost.so.1
#   libhrxapi-dev      development: headers, link names, pkg-config, CMake package
#   libhrxapi1-dbgsym  the runtime's debug information
#   hrx                the console tool (with hrx-board-check)
#   hrx-demo-board     the demo board (native only: its bridge links libfreeipmi)
# scripts/package.sh configures a tree for them (prefix /usr, multiarch
# libdir), runs cpack there and checks what it made (lintian among it).
#
# With HRX_DEB_CROSS (a cross build, prefix /usr/<triplet>, libdir lib),
# the same two components are packaged as Debian packages its cross
# toolchains for an architecture without a port: Architecture all,
# Multi-Arch foreign, named -<arch>-cross, beside libc6-<arch>-cross:
#   libhrxapi1-mips-cross     the runtime, for the cross linker and qemu -L
#   libhrxapi-dev-mips-cross  headers, link names, pkg-config, CMake package
#   hrx-demo-board-mips-cross  the MIPS board's tasks, hooks and hrx, for
#                              hrx-demo-board --mips
# There is no -dbgsym, no tool on the PATH and no shlibs: nothing on the
# build machine runs these libraries and programs but the emulator.
#
# One package per component of CPACK_COMPONENTS_ALL, named by
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_NAME; each gets, with nothing more to
# write, what Debian asks of every package:
#   /usr/share/doc/PACKAGE/copyright            packaging/copyright
#   /usr/share/doc/PACKAGE/changelog.Debian.gz  packaging/changelog (whose
#       top entry is the packages' version: upstream part = the project's)
#   /usr/share/lintian/overrides/PACKAGE        packaging/lintian-overrides (all
#       packages) and packaging/PACKAGE.lintian-overrides, when there is one
#   Multi-Arch: CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH (same, foreign,
#       allowed), which cpack doesn't write: packaging/FinishDeb.cmake adds
#       it after cpack, and gives the -dbgsym packages their package's
#       Multi-Arch, a doc link to it and md5sums of their own files.
# Setting: HRX_DEB_MAINTAINER, the packages' Maintainer.
set(HRX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(HRX_DEB_DIR ${CMAKE_BINARY_DIR}/deb)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
  OUTPUT_VARIABLE HRX_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(HRX_DPKG_ARCHITECTURE dpkg-architecture)
if(HRX_MULTIARCH AND HRX_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${HRX_DPKG_ARCHITECTURE} -t ${HRX_MULTIARCH} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE HRX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
option(HRX_DEB_CROSS "Package for the build machine's cross toolchain (Architecture all, /usr/<triplet>)" OFF)
if(HRX_DEB_CROSS)
  if(NOT CMAKE_CROSSCOMPILING OR NOT HRX_DEB_ARCH)
    message(FATAL_ERROR "HRX_DEB_CROSS is for a cross build whose Debian architecture dpkg-architecture knows")
  endif()
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr/${HRX_MULTIARCH}" OR NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    message(FATAL_ERROR "HRX_DEB_CROSS: configure with -DCMAKE_INSTALL_PREFIX=/usr/${HRX_MULTIARCH} -DCMAKE_INSTALL_LIBDIR=lib")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)
  set(HRX_DEB_SUFFIX -${HRX_DEB_ARCH}-cross)
  # Debian's own paths, outside the cross prefix.
  set(HRX_DEB_SHARE_DIR /usr/share)
else()
  if(HRX_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HRX_DEB_ARCH})
  endif()
  set(HRX_DEB_SUFFIX)
  set(HRX_DEB_SHARE_DIR ${CMAKE_INSTALL_DATAROOTDIR})
endif()

# The version: the changelog's top entry, "hrxapi (UPSTREAM-REVISION) ...".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${HRX_PACKAGING_DIR}/changelog ${CMAKE_SOURCE_DIR}/libHRXAPI.map
  ${HRX_PACKAGING_DIR}/libhrxhost.symbols ${HRX_PACKAGING_DIR}/libhrxdecode.symbols
  ${HRX_PACKAGING_DIR}/lintian-overrides)
file(STRINGS ${HRX_PACKAGING_DIR}/changelog hrx_changelog_top LIMIT_COUNT 1)
if(NOT hrx_changelog_top MATCHES "^hrxapi \\(([^()-]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the top line is not \"hrxapi (VERSION-REVISION) ...\": ${hrx_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the top entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
file(MAKE_DIRECTORY ${HRX_DEB_DIR})
# gzip -n: no name or time stamp, so that the file is the same on every
# architecture (Multi-Arch: same packages share it).
execute_process(COMMAND gzip -9nc INPUT_FILE ${HRX_PACKAGING_DIR}/changelog
  OUTPUT_FILE ${HRX_DEB_DIR}/changelog.Debian.gz RESULT_VARIABLE hrx_gzip)
if(NOT hrx_gzip EQUAL 0)
  message(FATAL_ERROR "gzip packaging/changelog: ${hrx_gzip}")
endif()

set(HRX_DEB_MAINTAINER "libHRXAPI maintainers <maintainers@users.noreply.c-seed-1735781f.example>"
  CACHE STRING "Maintainer of the .deb packages: \"Name <address>\"")
if(NOT HRX_DEB_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "HRX_DEB_MAINTAINER is not \"Name <user@host.domain>\": ${HRX_DEB_MAINTAINER}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hrxapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${HRX_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HRX_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE hrxapi)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The control files (shlibs, symbols, triggers) 0644 as dpkg-deb expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The objects' debug information goes to -dbgsym packages, split off by
# the target's own binutils (the cross packages are stripped by them).
if(HRX_DEB_CROSS)
  set(CPACK_STRIP_FILES ON)
else()
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
endif()
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# Installs from a staging DESTDIR with the configured prefix, so that the
# pkg-config files name the prefix the package installs under.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)

# ---- libhrxapi1 ----------------------------------------------------------
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libhrxapi1${HRX_DEB_SUFFIX})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
if(HRX_DEB_CROSS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH foreign)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
endif()
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "BMC porting library, libHRXAPI.so.1
The shared library through which a BMC's porting code runs IPMI commands,
reaches the sensor monitor's control table and the non-volatile image in
System V shared memory, and drives LEDs and the beeper; with libhrxhost.so.1,
an implementation of the host services that it imports (named-pipe queues,
debug output, global mutex, file locks, platform identity).")
# Its control files, written here rather than by cpack (whose shlibs come
# with maintainer scripts that call ldconfig):
#   shlibs    both libraries, >= this version
#   symbols   libHRXAPI.so.1's from the version script: every name of a
#             version node HRXAPI_X[.Y[.Z]] since upstream version X.Y.Z
#             (missing parts 0); libhrxhost.so.1's (no version script) as
#             packaging/libhrxhost.symbols lists them; scripts/package.sh
#             checks the file against the built libraries (dpkg-gensymbols)
#   triggers  ldconfig after an install or removal
set(hrx_runtime_control ${HRX_DEB_DIR}/libhrxapi1)
file(MAKE_DIRECTORY ${hrx_runtime_control})
file(WRITE ${hrx_runtime_control}/shlibs.new
  "libHRXAPI 1 libhrxapi1 (>= ${PROJECT_VERSION})\nlibhrxhost 1 libhrxapi1 (>= ${PROJECT_VERSION})\n"
  "libhrxdecode 1 libhrxapi1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${hrx_runtime_control}/triggers.new "activate-noawait ldconfig\n")

file(READ ${CMAKE_SOURCE_DIR}/libHRXAPI.map hrx_map)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" hrx_map "${hrx_map}")
string(REGEX REPLACE "#[^\n]*" "" hrx_map "${hrx_map}")
string(REPLACE ";" "," hrx_map "${hrx_map}")
set(hrx_symbols "libHRXAPI.so.1 libhrxapi1 #MINVER#\n* Build-Depends-Package: libhrxapi-dev\n")
set(hrx_lines)
string(REGEX MATCHALL "[A-Za-z0-9_.]+[ \t\r\n]*{[^}]*}" hrx_nodes "${hrx_map}")
foreach(hrx_node IN LISTS hrx_nodes)
  string(REGEX MATCH "^[A-Za-z0-9_.]+" hrx_node_name "${hrx_node}")
  if(NOT hrx_node_name MATCHES "^HRXAPI_([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?$")
    message(FATAL_ERROR "libHRXAPI.map: version node ${hrx_node_name} is not HRXAPI_X[.Y[.Z]]")
  endif()
  set(hrx_since ${CMAKE_MATCH_1})
  foreach(hrx_part 3 5)
    if("${CMAKE_MATCH_${hrx_part}}" STREQUAL "")
      string(APPEND hrx_since ".0")
    else()
      string(APPEND hrx_since ".${CMAKE_MATCH_${hrx_part}}")
    endif()
  endforeach()
  list(APPEND hrx_lines " ${hrx_node_name}@${hrx_node_name} ${hrx_since}")
  string(REGEX REPLACE "^[^{]*{(.*)}$" "\\1" hrx_body "${hrx_node}")
  string(REGEX REPLACE "local:.*$" "" hrx_body "${hrx_body}")
  string(REPLACE "global:" "" hrx_body "${hrx_body}")
  string(REGEX REPLACE "[ \t\r\n]+" "" hrx_body "${hrx_body}")
  string(REPLACE "," ";" hrx_names "${hrx_body}")
  foreach(hrx_name IN LISTS hrx_names)
    if(hrx_name MATCHES "[*?]" OR hrx_name MATCHES "\\[")
      message(FATAL_ERROR "libHRXAPI.map: ${hrx_name} in ${hrx_node_name} is a pattern; name every exported symbol")
    endif()
    if(hrx_name)
      list(APPEND hrx_lines " ${hrx_name}@${hrx_node_name} ${hrx_since}")
    endif()
  endforeach()
endforeach()
if(NOT hrx_lines)
  message(FATAL_ERROR "libHRXAPI.map: no version node with exported names")
endif()
list(SORT hrx_lines)
list(JOIN hrx_lines "\n" hrx_lines)
file(READ ${HRX_PACKAGING_DIR}/libhrxhost.symbols hrx_host_symbols)
string(REGEX REPLACE "(^|\n)#[^\n]*" "" hrx_host_symbols "${hrx_host_symbols}")
string(STRIP "${hrx_host_symbols}" hrx_host_symbols)
# libhrxdecode.so.1's as packaging/libhrxdecode.symbols lists them.
file(READ ${HRX_PACKAGING_DIR}/libhrxdecode.symbols hrx_decode_symbols)
string(REGEX REPLACE "(^|\n)#[^\n]*" "" hrx_decode_symbols "${hrx_decode_symbols}")
string(STRIP "${hrx_decode_symbols}" hrx_decode_symbols)
file(WRITE ${hrx_runtime_control}/symbols.new
  "${hrx_symbols}${hrx_lines}\n${hrx_host_symbols}\n${hrx_decode_symbols}\n")
foreach(hrx_file shlibs triggers symbols)
  file(COPY_FILE ${hrx_runtime_control}/${hrx_file}.new ${hrx_runtime_control}/${hrx_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${hrx_runtime_control}/${hrx_file}.new)
endforeach()
if(NOT HRX_DEB_CROSS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${hrx_runtime_control}/shlibs;${hrx_runtime_control}/symbols;${hrx_runtime_control}/triggers")
endif()

# ---- libhrxapi-dev -------------------------------------------------------
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libhrxapi-dev${HRX_DEB_SUFFIX})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libhrxapi1${HRX_DEB_SUFFIX} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
if(HRX_DEB_CROSS)
  # The cross compiler's C library, as Debian's cross -dev packages have it.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH foreign)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", libc6-dev${HRX_DEB_SUFFIX}")
else()
  # Headers the same on every architecture, the rest under the multiarch
  # libdir: the amd64 and the mips one install side by side.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH same)
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "BMC porting library, development files
Headers (HRXAPI.h, hrxapi/*.h, hrxhost.h, hrxdecode.h), link names,
pkg-config files (hrxapi, hrxhost, hrxdecode) and the CMake package
(find_package(HRXAPI): targets HRXAPI::HRXAPI, HRXAPI::hrxhost and
HRXAPI::hrxdecode) of libHRXAPI.")
if(HRX_DEB_CROSS)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "
With the CMake toolchain file of the cross compiler that built it
(lib/cmake/HRXAPI/toolchain.cmake).")
endif()

# hrx, the console tool, with its man page and bash completion.
if(TARGET hrx AND NOT HRX_DEB_CROSS)
  list(APPEND CPACK_COMPONENTS_ALL hrx)
  set(CPACK_DEBIAN_HRX_PACKAGE_NAME hrx)
  set(CPACK_DEBIAN_HRX_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_HRX_PACKAGE_DEPENDS "libhrxapi1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
  # Its completion script is written for bash-completion's helpers.
  set(CPACK_DEBIAN_HRX_PACKAGE_RECOMMENDS bash-completion)
  set(CPACK_DEBIAN_HRX_DESCRIPTION "BMC console tool for libHRXAPI
hrx runs every family of libHRXAPI from a board's console: IPMI commands
through the message handler (device, chassis, events, alerts, SEL, SDR,
FRU, sensors), the sensor monitor's control table, the non-volatile files
and NVR image, LEDs and the beeper; as aligned text or JSON.")
  set(HRX_TOOL_FILE "$<TARGET_FILE:hrx>")
endif()

# hrx-demo-board, the demo board from the packages: its tasks (hrx-board),
# porting hooks, board.sh, tour and data, where the board's bridge is
# built (natively: it links libfreeipmi). It runs the engine, ipmitool and
# the namespaces' tools of the machine.
if(TARGET hrxbridge AND TARGET hrx AND NOT HRX_DEB_CROSS)
  list(APPEND CPACK_COMPONENTS_ALL board)
  set(CPACK_DEBIAN_BOARD_PACKAGE_NAME hrx-demo-board)
  set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION devel)
  # The package of the libfreeipmi that the bridge links.
  get_filename_component(hrx_freeipmi ${FREEIPMI_LIBRARY} REALPATH)
  execute_process(COMMAND dpkg-query --search ${hrx_freeipmi}
    OUTPUT_VARIABLE hrx_freeipmi_package OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "[:,].*$" "" hrx_freeipmi_package "${hrx_freeipmi_package}")
  if(NOT hrx_freeipmi_package)
    message(FATAL_ERROR "no package holds ${hrx_freeipmi}, which the board's bridge links")
  endif()
  set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS
    "hrx (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}), libhrxapi1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}), ${hrx_freeipmi_package}, openipmi, ipmitool, iproute2")
  set(CPACK_DEBIAN_BOARD_DESCRIPTION "demo BMC board for libHRXAPI
hrx-demo-board brings up a BMC to run libHRXAPI, hrx and porting code
against before there is hardware: OpenIPMI's simulated BMC as the BMC
engine, with the BMC's other tasks around it (the message handler, the BMC
core, the chassis-control and PEF tasks, the sensor monitor), in private
namespaces of its own, with a tour of the library.")
  set(HRX_BOARD_FILE "$<TARGET_FILE:hrx-board>")
elseif(TARGET hrx-board AND TARGET hrx AND HRX_DEB_CROSS)
  # Its MIPS board's programs, beside the cross runtime that they run on
  # under qemu-mips -L /usr/<triplet>.
  list(APPEND CPACK_COMPONENTS_ALL board)
  set(CPACK_DEBIAN_BOARD_PACKAGE_NAME hrx-demo-board${HRX_DEB_SUFFIX})
  set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_BOARD_PACKAGE_MULTIARCH foreign)
  set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS
    "hrx-demo-board (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}), libhrxapi1${HRX_DEB_SUFFIX} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}), qemu-user")
  set(CPACK_DEBIAN_BOARD_DESCRIPTION "demo BMC board for libHRXAPI, the ${HRX_DEB_ARCH} board's programs
The BMC's tasks (hrx-board), the porting hooks and the console tool hrx
built for ${HRX_DEB_ARCH}, which hrx-demo-board --${HRX_DEB_ARCH} runs under
qemu-${HRX_DEB_ARCH}: the demo board on the board processor's byte order.")
  set(HRX_BOARD_FILE "$<TARGET_FILE:hrx-board>")
endif()

# ---- what every package gets ---------------------------------------------
# Only in the packages (a component's install), not in a plain
# cmake --install of the tree.
foreach(hrx_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${hrx_component} hrx_c)
  set(hrx_package ${CPACK_DEBIAN_${hrx_c}_PACKAGE_NAME})
  if(NOT hrx_package)
    message(FATAL_ERROR "component ${hrx_component}: set CPACK_DEBIAN_${hrx_c}_PACKAGE_NAME")
  endif()
  install(FILES ${HRX_PACKAGING_DIR}/copyright ${HRX_DEB_DIR}/changelog.Debian.gz
    DESTINATION ${HRX_DEB_SHARE_DIR}/doc/${hrx_package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${hrx_component} EXCLUDE_FROM_ALL)
  file(READ ${HRX_PACKAGING_DIR}/lintian-overrides hrx_overrides)
  if(EXISTS ${HRX_PACKAGING_DIR}/${hrx_package}.lintian-overrides)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${HRX_PACKAGING_DIR}/${hrx_package}.lintian-overrides)
    file(READ ${HRX_PACKAGING_DIR}/${hrx_package}.lintian-overrides hrx_more)
    string(APPEND hrx_overrides "${hrx_more}")
  endif()
  file(MAKE_DIRECTORY ${HRX_DEB_DIR}/lintian)
  file(CONFIGURE OUTPUT ${HRX_DEB_DIR}/lintian/${hrx_package} CONTENT "${hrx_overrides}" @ONLY)
  install(FILES ${HRX_DEB_DIR}/lintian/${hrx_package}
    DESTINATION ${HRX_DEB_SHARE_DIR}/lintian/overrides
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${hrx_component} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_POST_BUILD_SCRIPTS ${HRX_PACKAGING_DIR}/FinishDeb.cmake)

# The libc6 that the runtime package needs follows from the symbol
# versions the built libraries use; cpack reads them when it runs.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackRuntimeLibraries.cmake CONTENT
  "set(HRX_RUNTIME_LIBRARIES \"$<TARGET_FILE:HRXAPI>;$<TARGET_FILE:hrxhost>\")\nset(HRX_LIBC_PACKAGE libc6${HRX_DEB_SUFFIX})\nset(HRX_READELF \"${CMAKE_READELF}\")\nset(HRX_TOOL_FILE \"${HRX_TOOL_FILE}\")\nset(HRX_BOARD_FILE \"${HRX_BOARD_FILE}\")\n")
set(CPACK_HRX_RUNTIME_LIBRARIES_FILE ${CMAKE_BINARY_DIR}/CPackRuntimeLibraries.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackDepends.cmake)

include(CPack)
