# Test harness: GoogleTest cross-built from Debian's source package, every test executable run
# under 64-bit Wine with a prefix inside the build tree.

set(KV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  kv_static_runtime(${t})
endforeach()

# Wine prefix for the tests (KV_WINEPREFIX, KVBuild.cmake), made once (wineboot) at configure time.
find_program(KV_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
if(NOT EXISTS ${KV_WINEPREFIX}/system.reg)
  message(STATUS "Creating the Wine prefix ${KV_WINEPREFIX}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KV_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
            ${KV_WINE} wineboot --init
    RESULT_VARIABLE kv_wineboot_rc OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KV_WINEPREFIX} wineserver -w)
  if(NOT kv_wineboot_rc EQUAL 0)
    message(FATAL_ERROR "wineboot failed (${kv_wineboot_rc})")
  endif()
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# kv_add_test(NAME SOURCES src... [LIBS lib...] [LOCKS lock...] [DLLS target...] [TIMEOUT s]
#             [ENVIRONMENT VAR=value...])
# Builds a GoogleTest executable and registers it with ctest. LIBS names what it links: the product
# subsystems it tests (kv_core, kv_dshow, ...), gtest_main or gmock_main, system libraries.
# LOCKS names shared resources (the product's fixed registry keys, its pipe name, named objects)
# so that ctest -j never runs two tests holding the same lock at once. DLLS are targets whose files
# are copied beside the test executable (stand-in DLLs, the product DLL).
function(kv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS;DLLS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/Include ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest)
  kv_static_runtime(${name})
  set(dir ${CMAKE_BINARY_DIR}/tests/bin/${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  foreach(dll ${T_DLLS})
    kv_copy_beside(${name} ${dll} ${dir})
  endforeach()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${dir})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Under Wine a crashing test process can still exit with 0 (the debugger takes over), so the
  # verdict comes from GoogleTest's summary line and from any unhandled-exception report.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\]"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];Unhandled exception;Unhandled page fault")
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  # Every process that runs product code opens the fixed log pipe as a client, so a test that
  # serves that pipe (or reads what reaches it) must run while no other test runs.
  if("kv_log_pipe" IN_LIST T_LOCKS)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# kv_add_native_check(<check> <test> <script> [TIMEOUT s])
# A native step (no Wine) that checks what the Wine test <test> left in its folder, for example a
# stream decoded with ffmpeg or decrypted with openssl: runs `bash <script> <folder of test>` after
# <test>, and only when it ran.
function(kv_add_native_check check test script)
  cmake_parse_arguments(C "" "TIMEOUT" "" ${ARGN})
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_SETUP ${test}_files)
  add_test(NAME ${check} COMMAND bash ${script} ${CMAKE_BINARY_DIR}/tests/bin/${test})
  set_tests_properties(${check} PROPERTIES FIXTURES_REQUIRED ${test}_files)
  if(C_TIMEOUT)
    set_tests_properties(${check} PROPERTIES TIMEOUT ${C_TIMEOUT})
  endif()
endfunction()
