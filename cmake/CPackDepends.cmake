# Read by cpack: the runtime package depends on the libc6 whose symbol
# versions the built libraries need, the highest GLIBC_ version in them
# (libc6, or the cross toolchain's libc6-ARCH-cross).
include(${CPACK_HRX_RUNTIME_LIBRARIES_FILE})
execute_process(COMMAND ${HRX_READELF} -V ${HRX_RUNTIME_LIBRARIES} OUTPUT_VARIABLE hrx_versions)
string(REGEX MATCHALL "GLIBC_[0-9][0-9.]*" hrx_versions "${hrx_versions}")
list(TRANSFORM hrx_versions REPLACE "GLIBC_" "")
list(REMOVE_DUPLICATES hrx_versions)
list(SORT hrx_versions COMPARE NATURAL ORDER DESCENDING)
list(GET hrx_versions 0 hrx_libc)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${HRX_LIBC_PACKAGE} (>= ${hrx_libc})")

# hrx links libc directly as well.
if(HRX_TOOL_FILE AND CPACK_DEBIAN_HRX_PACKAGE_DEPENDS)
  execute_process(COMMAND ${HRX_READELF} -V ${HRX_TOOL_FILE} OUTPUT_VARIABLE hrx_versions)
  string(REGEX MATCHALL "GLIBC_[0-9][0-9.]*" hrx_versions "${hrx_versions}")
  list(TRANSFORM hrx_versions REPLACE "GLIBC_" "")
  list(SORT hrx_versions COMPARE NATURAL ORDER DESCENDING)
  list(GET hrx_versions 0 hrx_libc)
  set(CPACK_DEBIAN_HRX_PACKAGE_DEPENDS "${CPACK_DEBIAN_HRX_PACKAGE_DEPENDS}, libc6 (>= ${hrx_libc})")
endif()

# So does the board's hrx-board (the cross toolchain's libc6-ARCH-cross
# for the MIPS board's).
if(HRX_BOARD_FILE AND CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS)
  execute_process(COMMAND ${HRX_READELF} -V ${HRX_BOARD_FILE} OUTPUT_VARIABLE hrx_versions)
  string(REGEX MATCHALL "GLIBC_[0-9][0-9.]*" hrx_versions "${hrx_versions}")
  list(TRANSFORM hrx_versions REPLACE "GLIBC_" "")
  list(SORT hrx_versions COMPARE NATURAL ORDER DESCENDING)
  list(GET hrx_versions 0 hrx_libc)
  set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS "${CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS}, ${HRX_LIBC_PACKAGE} (>= ${hrx_libc})")
endif()
