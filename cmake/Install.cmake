# Install rules: the library and the host layer with their SONAME links,
# the public headers, pkg-config files and a CMake package (HRXAPI::HRXAPI,
# HRXAPI::hrxhost, and HRXAPI::hrxdecode, whose install rule is in
# decode/), and in the cross packages their toolchain file. Components: "runtime" (the shared objects) and
# "development" (headers, link names, pkg-config and CMake files), the
# split the .deb packages follow.
include(CMakePackageConfigHelpers)

set(HRX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HRXAPI)

install(TARGETS HRXAPI hrxhost EXPORT HRXAPITargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development)
install(FILES ${CMAKE_SOURCE_DIR}/include/HRXAPI.h ${CMAKE_SOURCE_DIR}/host/hrxhost.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/hrxapi
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT HRXAPITargets NAMESPACE HRXAPI::
  DESTINATION ${HRX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HRXAPIConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/HRXAPIConfig.cmake
  INSTALL_DESTINATION ${HRX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/HRXAPIConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/HRXAPIConfig.cmake ${CMAKE_BINARY_DIR}/cmake/HRXAPIConfigVersion.cmake
  DESTINATION ${HRX_CMAKE_DIR} COMPONENT development)

# The pkg-config files name the prefix that the tree is installed under,
# which is known only at install time (cmake --install --prefix, cpack).
set(HRX_PC_DIR ${CMAKE_BINARY_DIR}/pkgconfig)
install(CODE "
  set(HRX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(HRX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(HRX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(HRX_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/hrxapi.pc.in\" \"${HRX_PC_DIR}/hrxapi.pc\" @ONLY)
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/hrxhost.pc.in\" \"${HRX_PC_DIR}/hrxhost.pc\" @ONLY)
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/hrxdecode.pc.in\" \"${HRX_PC_DIR}/hrxdecode.pc\" @ONLY)
  " COMPONENT development)
install(FILES ${HRX_PC_DIR}/hrxapi.pc ${HRX_PC_DIR}/hrxhost.pc ${HRX_PC_DIR}/hrxdecode.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The cross packages carry the toolchain file that they were built with,
# beside their CMake package: a program's build for the same target
# takes it with -DCMAKE_TOOLCHAIN_FILE=/usr/<triplet>/lib/cmake/HRXAPI/toolchain.cmake.
if(HRX_DEB_CROSS)
  install(FILES ${CMAKE_TOOLCHAIN_FILE} DESTINATION ${HRX_CMAKE_DIR} RENAME toolchain.cmake
    COMPONENT development)
endif()

if(HRX_BUILD_TESTS AND NOT HRX_SANITIZE AND HRX_CXX_RUNTIME)
  # Installs this build into a scratch prefix and builds and runs a C and
  # a C++ program against it, with pkg-config and with find_package.
  # (Not for the sanitizer build, whose library needs its host's
  # sanitizer runtimes.)
  add_test(NAME install COMMAND ${HRX_SANDBOX} ${CMAKE_SOURCE_DIR}/tests/install/check-install.sh
    --build ${CMAKE_BINARY_DIR} --cc ${CMAKE_C_COMPILER} --cxx ${CMAKE_CXX_COMPILER}
    --toolchain "${CMAKE_TOOLCHAIN_FILE}" --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(install PROPERTIES TIMEOUT 300)
endif()
