# The conventions that every target of the project follows, in one place.
# A target built from the project's own sources gets them by one call:
#
#   hrx_target(TARGET [NON_PIE])
#       The project's warnings: -Wall -Wextra, as errors outside the
#       sanitizer build. NON_PIE for a program (or a library of one) that
#       hosts the simulated BMC's command handlers in process: the
#       in-process route follows the 32-bit handler-table addresses in
#       BmcSharedMem, so its code must lie below 4 GiB on a 64-bit build
#       machine too.
#
#   hrx_add_test(NAME SOURCE...)
#       A GoogleTest program over the test support library, with
#       hrx_target(NON_PIE) and a ctest entry NAME that runs it in the
#       sandbox (under the target's emulator), and natively a second one,
#       memcheck_NAME, under valgrind. Run by hand outside the sandbox,
#       the program runs itself in it (hrx_run_in_place). Each
#       tests/test_<name>.cpp gets
#       this without any CMake; call it for a test of several sources, and
#       link what else the test needs with target_link_libraries(NAME ...).
#
#   hrx_add_memcheck(NAME)
#       The memcheck_NAME entry alone, for a test program of its own
#       making that runs natively only.
#
#   hrx_run_in_place(TARGET VARIABLE RUNNER...)
#       A test program that, started where VARIABLE is not 1 (by hand,
#       outside the sandbox or the board), runs itself again with the
#       command line RUNNER... PROGRAM ARG... instead
#       (tests/support/RunInSandbox.cpp).
#
#   hrx_add_fuzzer(NAME SOURCE...)
#       A libFuzzer program over the fuzz handler host, with
#       hrx_target(NON_PIE) and a short run of it (label fuzz) as a ctest
#       entry NAME, from the seeds in fuzz/corpus/NAME. Each
#       fuzz/fuzz_<name>.cpp gets this without any CMake.
#
#   hrx_shared_library(TARGET [MAP FILE] [LINK_OPTIONS OPTION...])
#       What every shipped library (libHRXAPI, libhrxdecode, libhrxhost)
#       follows: the project's warnings; C++ without exceptions or RTTI,
#       linked as C with libgcc static, so that it needs no libstdc++ at
#       run time; --as-needed, relro and immediate binding; the project's
#       version, SONAME lib<TARGET>.so.1; coverage for the fuzzer in the
#       fuzz build. MAP makes it a C interface that exports exactly the
#       version script's names: hidden by default, no guarded statics and
#       no unwind tables, and every function and object that no export
#       reaches left out. LINK_OPTIONS are the library's own (before the
#       version script).
#
#   hrx_require_listed(TARGET DIR [TARGET | SOURCE]...)
#       Fails the configuration when DIR holds a .cpp that TARGET (or one
#       of the further TARGETs, for a folder that a library shares with
#       its program) does not list: a library's sources are named, and a
#       file is never part of one (or left out of it) by where it lies.
#       A SOURCE given instead of a target is one whose target is built
#       only where what it needs is found (the board's bridge).

# The sanitizer build instruments every target, the project's and
# GoogleTest alike, and links the sanitizer runtimes into the
# executables; the shared libraries then resolve them from their host,
# so they give up -static-libgcc. Its warnings stay warnings: it is
# another compiler, and the gcc builds are the gate for them.
# MIPS kernels run with 4 KiB or 16 KiB pages (64 KiB is rare on a BMC):
# every MIPS program and shared object is linked for pages of up to
# HRX_MAX_PAGE_SIZE, so that its segments lie 16 KiB apart in memory
# instead of 64 KiB, and no file carries the zeros between them. A board
# whose kernel uses 64 KiB pages sets it to 65536.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL mips)
  set(HRX_MAX_PAGE_SIZE 16384 CACHE STRING "The largest page size of the kernels that the MIPS build runs on")
  add_link_options(LINKER:-z,max-page-size=${HRX_MAX_PAGE_SIZE})
endif()

if(HRX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(HRX_STATIC_LIBGCC)
  set(HRX_WARNINGS -Wall -Wextra)
else()
  set(HRX_STATIC_LIBGCC -static-libgcc)
  set(HRX_WARNINGS -Wall -Wextra -Werror)
endif()

# The fuzz targets are built with the tests; the shipped libraries then
# carry coverage instrumentation (hrx_shared_library adds it).
if(HRX_BUILD_TESTS AND HRX_BUILD_FUZZERS)
  set(HRX_FUZZ ON)
else()
  set(HRX_FUZZ OFF)
endif()

# Every test and fuzz run happens in its own mount, IPC and process
# namespaces (nothing it starts outlives it):
# the machine's /var, /conf and System V keys are never touched.
set(HRX_SANDBOX_ROOT ${CMAKE_BINARY_DIR}/sandbox-root)
set(HRX_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox.sh --root ${HRX_SANDBOX_ROOT}
    --bind ${CMAKE_SOURCE_DIR} --bind ${CMAKE_BINARY_DIR} --)
if(HRX_BUILD_TESTS)
  file(MAKE_DIRECTORY ${HRX_SANDBOX_ROOT})
endif()

function(hrx_target target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NON_PIE" "" "")
  target_compile_options(${target} PRIVATE ${HRX_WARNINGS})
  if(arg_NON_PIE)
    target_compile_options(${target} PRIVATE -fno-pie)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL EXECUTABLE)
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
endfunction()

# Natively, every test also runs under valgrind memcheck: no error and no
# lost block (what stays reachable, such as the sensor names, is kept by
# design).
if(HRX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT HRX_SANITIZE)
  find_program(HRX_VALGRIND valgrind)
endif()

function(hrx_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE hrxtestsupport GTest::gtest_main)
  hrx_target(${name} NON_PIE)
  hrx_run_in_place(${name} HRX_IN_SANDBOX ${HRX_SANDBOX} ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME ${name} COMMAND ${HRX_SANDBOX} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  set_property(GLOBAL APPEND PROPERTY HRX_TEST_PROGRAMS ${name})
  hrx_add_memcheck(${name})
endfunction()

# memcheck_NAME: the test program NAME in the sandbox under valgrind,
# where valgrind is (natively).
function(hrx_add_memcheck name)
  if(HRX_VALGRIND)
    add_test(NAME memcheck_${name} COMMAND ${HRX_SANDBOX} ${HRX_VALGRIND} -q --error-exitcode=99
      --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
      $<TARGET_FILE:${name}>)
    set_tests_properties(memcheck_${name} PROPERTIES TIMEOUT 900 LABELS memcheck)
  endif()
endfunction()

function(hrx_run_in_place target variable)
  list(JOIN ARGN "|" runner)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/RunInSandbox.cpp)
  target_compile_definitions(${target} PRIVATE HRX_TEST_PLACE="${variable}" HRX_TEST_RUNNER="${runner}")
endfunction()

# Seconds of each fuzz target's run within the tests.
set(HRX_FUZZ_SECONDS 4 CACHE STRING "Seconds of each fuzz target's run in the tests")

function(hrx_add_fuzzer name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE hrxfuzzhost)
  hrx_target(${name} NON_PIE)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name} COMMAND ${HRX_SANDBOX} ${CMAKE_SOURCE_DIR}/fuzz/run.sh
    $<TARGET_FILE:${name}> ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name} ${HRX_FUZZ_SECONDS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

function(hrx_require_listed target dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(owner ${target} ${ARGN})
    if(TARGET ${owner})
      get_target_property(listed ${owner} SOURCES)
    else()
      set(listed ${owner})
    endif()
    list(TRANSFORM listed PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    list(REMOVE_ITEM found ${listed})
  endforeach()
  if(found)
    list(JOIN found ", " found)
    message(FATAL_ERROR "${found}: not a source of ${target}; add it to the list of ${target}'s sources")
  endif()
endfunction()

function(hrx_shared_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAP" "LINK_OPTIONS")
  hrx_target(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set(exports)
  if(arg_MAP)
    target_compile_options(${target} PRIVATE -fno-threadsafe-statics
      -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
    set(exports -Wl,--version-script=${arg_MAP} -Wl,--gc-sections)
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      LINK_DEPENDS ${arg_MAP})
  endif()
  target_link_options(${target} PRIVATE
    ${HRX_STATIC_LIBGCC} ${arg_LINK_OPTIONS} ${exports} -Wl,--as-needed -Wl,-z,relro -Wl,-z,now)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1 LINKER_LANGUAGE C)
  if(HRX_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
