# Unit suites of the Windows cross build: the test files that need no POSIX tools (no fork, no
# /bin/sh, no device simulators, no Linux-only system calls), built with GoogleTest from
# Debian's sources (/usr/src/googletest) and run under wine by scripts/windows-tests. A file
# joins the list once it builds and passes there.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(PELORIX_WINDOWS_TEST_DIR ${PROJECT_BINARY_DIR}/tests)
function(pelorix_windows_suite subsys)
  cmake_parse_arguments(A "" "" "FILES;LINK" ${ARGN})
  list(TRANSFORM A_FILES PREPEND ${PROJECT_SOURCE_DIR}/tests/${subsys}/)
  add_executable(test_${subsys} ${A_FILES})
  target_include_directories(test_${subsys} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${subsys} PRIVATE ${A_LINK} gmock gtest gtest_main)
  set_target_properties(test_${subsys} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELORIX_WINDOWS_TEST_DIR})
  set_property(GLOBAL APPEND PROPERTY PELORIX_WINDOWS_SUITES test_${subsys})
endfunction()

pelorix_windows_suite(core FILES context_test.cpp error_text_test.cpp json_test.cpp crypto_test.cpp path_test.cpp
  LINK pelorix_core)
pelorix_windows_suite(version FILES version_test.cpp LINK pelorix_version)
pelorix_windows_suite(protocol FILES multipart_test.cpp soap_test.cpp types_test.cpp url_test.cpp xml_test.cpp
  quirks_test.cpp brother_conn_test.cpp transport_error_test.cpp LINK pelorix_protocol)
pelorix_windows_suite(imgproc FILES repair_test.cpp transform_test.cpp ocr_test.cpp LINK pelorix_imgproc)
pelorix_windows_suite(storage FILES pin_test.cpp records_test.cpp datadir_test.cpp atomic_file_test.cpp
  LINK pelorix_storage)
pelorix_windows_suite(queue FILES job_json_test.cpp demo_scanners_test.cpp demo_executor_test.cpp
  shared_queue_test.cpp LINK pelorix_queue)
pelorix_windows_suite(discovery FILES discovery_test.cpp LINK pelorix_discovery)
pelorix_windows_suite(server FILES cut_client_test.cpp LINK pelorix_server)
pelorix_windows_suite(main FILES options_test.cpp service_host_test.cpp LINK pelorix_main)

# One target builds them all.
get_property(_suites GLOBAL PROPERTY PELORIX_WINDOWS_SUITES)
add_custom_target(windows_tests DEPENDS ${_suites})

# Windows-only checks as plain programs: the process runner and the WIA operations, with a
# stand-in powershell.exe beside them (found first because the check puts its folder on PATH).
foreach(check process_runner_check wia_check)
  add_executable(${check} ${PROJECT_SOURCE_DIR}/tests/windows/${check}.cpp)
  target_include_directories(${check} PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${check} PRIVATE pelorix_protocol)
  target_link_options(${check} PRIVATE -municode)
  set_target_properties(${check} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELORIX_WINDOWS_TEST_DIR})
  add_dependencies(windows_tests ${check})
endforeach()
add_executable(fake_powershell ${PROJECT_SOURCE_DIR}/tests/windows/fake_powershell.cpp)
target_include_directories(fake_powershell PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows ${PROJECT_SOURCE_DIR}/src)
target_link_options(fake_powershell PRIVATE -municode)
set_target_properties(fake_powershell PROPERTIES OUTPUT_NAME powershell RUNTIME_OUTPUT_DIRECTORY ${PELORIX_WINDOWS_TEST_DIR})
add_dependencies(windows_tests fake_powershell)

# The desktop window and its WebView2 loader, with a stand-in for the runtime's browser DLL that
# the check puts where a registered runtime's DLL would be.
add_library(webview2_standin SHARED ${PROJECT_SOURCE_DIR}/tests/windows/webview2_standin.cpp)
set_target_properties(webview2_standin PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${PELORIX_WINDOWS_TEST_DIR})
add_executable(window_check ${PROJECT_SOURCE_DIR}/tests/windows/window_check.cpp)
target_include_directories(window_check PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(window_check PRIVATE pelorix_main)
target_link_options(window_check PRIVATE -municode)
set_target_properties(window_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELORIX_WINDOWS_TEST_DIR})
add_dependencies(window_check webview2_standin)
add_dependencies(windows_tests window_check)

# The words of a page as the Windows build reads them, set beside the Linux build's.
add_executable(ocr_words ${PROJECT_SOURCE_DIR}/tests/imgproc/ocr_words_main.cpp)
target_include_directories(ocr_words PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ocr_words PRIVATE pelorix_imgproc)
set_target_properties(ocr_words PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELORIX_WINDOWS_TEST_DIR})
add_dependencies(windows_tests ocr_words)
