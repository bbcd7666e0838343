# The Windows build's test programs, run under Wine by scripts/test-windows.sh.
#
# The product is built as on Linux; the stand-in unit's library is built
# without its pseudo-terminal driver (the unitsim program stays a Linux
# program). The test programs are the platform-neutral suites of tests/ (those
# that need no pseudo-terminal, child process, POSIX call or the POSIX test
# platform of tests/support/test_platform.h), grouped as on
# Linux one program per folder, plus the Windows backend's own tests in
# tests/win32/. GoogleTest is built from the Debian source package.

file(GLOB FW_TESTDEV_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testdev/*.cpp)
add_library(fw_testdev STATIC ${FW_TESTDEV_SOURCES})
fw_include_root(fw_testdev PUBLIC ${CMAKE_SOURCE_DIR}/testdev)
target_link_libraries(fw_testdev PUBLIC fw_platform)

file(GLOB_RECURSE FW_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
list(FILTER FW_SIM_SOURCES EXCLUDE REGEX "/sim/(unitsim_main|pty_driver)\\.cpp$")
add_library(unitsim_core STATIC ${FW_SIM_SOURCES})
fw_include_root(unitsim_core PUBLIC ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(unitsim_core PUBLIC fw_program fw_testdev)

if(NOT FW_TESTS)
  return()
endif()

set(FW_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the Windows tests")
if(NOT EXISTS ${FW_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${FW_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# GoogleTest's own code is not held to the product's warning flags.
add_subdirectory(${FW_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "-w")
  endif()
endforeach()

# The platform-neutral suites, by folder.
set(FW_WINDOWS_SUITES
  frame/output_test.cpp
  link/packet_test.cpp link/simulated_line_test.cpp link/soak_test.cpp link/wire_test.cpp
  platform/clock_test.cpp
  transfer/progress_test.cpp transfer/window_test.cpp
  program/record_stream_test.cpp program/selection_test.cpp
  sim/installation_test.cpp sim/responders_test.cpp sim/scenario_test.cpp sim/software_image_test.cpp
  unit/calls_test.cpp unit/info_calls_test.cpp unit/unit_info_test.cpp unit/unit_report_test.cpp)
set(FW_WINDOWS_TEST_PROGRAMS)
file(GLOB FW_WIN32_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*.cpp)
set(fw_modules win32)
set(fw_sources_win32 ${FW_WIN32_TEST_SOURCES})
foreach(rel ${FW_WINDOWS_SUITES})
  get_filename_component(module ${rel} DIRECTORY)
  if(NOT module IN_LIST fw_modules)
    list(APPEND fw_modules ${module})
  endif()
  list(APPEND fw_sources_${module} ${CMAKE_SOURCE_DIR}/tests/${rel})
endforeach()
foreach(module ${fw_modules})
  if(NOT fw_sources_${module})
    continue()
  endif()
  add_executable(test_${module} ${fw_sources_${module}})
  target_include_directories(test_${module} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${module} PRIVATE fw_app unitsim_core fw_testdev gtest gmock gtest_main)
  target_compile_definitions(test_${module} PRIVATE
    FW_BINARY_DIR="${CMAKE_BINARY_DIR}" FW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  list(APPEND FW_WINDOWS_TEST_PROGRAMS test_${module})
endforeach()
if(TARGET test_win32)
  target_link_libraries(test_win32 PRIVATE shell32 advapi32)
endif()
add_custom_target(windows_tests ALL DEPENDS ${FW_WINDOWS_TEST_PROGRAMS})
