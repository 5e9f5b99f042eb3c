# The Windows build's tests, run under Wine (scripts/wine-run, the toolchain's emulator): the
# platform interface's own test, and the command-line tests that need no hardware, unchanged,
# against the same Python peers on loopback. Wine has no WinUSB and no HID class driver: the USB
# paths run over the simulated bus, which the Windows build reaches over loopback TCP.
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(platform_tests unit/common/platform/PlatformInterface_test.cpp)
target_include_directories(platform_tests PRIVATE ${PROJECT_SOURCE_DIR}/common
                           ${CMAKE_CURRENT_SOURCE_DIR}/unit)
target_link_libraries(platform_tests PRIVATE quillmark_static GTest::gtest GTest::gtest_main)
# Every test program runs in the build's own Wine prefix, made by the first test.
set(QM_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME platform_tests COMMAND platform_tests)
set_tests_properties(platform_tests PROPERTIES TIMEOUT 300 FIXTURES_SETUP wine_prefix
                     ENVIRONMENT WINEPREFIX=${QM_WINE_PREFIX})

# The command-line tests that run on Windows as on Linux.
set(QM_WINDOWS_CLI_TESTS test_command_line test_check_bird_file test_build_commands
                          test_update_command test_recovery test_update_faults
                          test_resource_limits)

# The command-line tests run one program; this one runs Updater.exe under Wine, translating words
# and texts between the two systems (tests/helpers/updater_under_wine.py).
set(QM_UPDATER_UNDER_WINE ${CMAKE_BINARY_DIR}/updater-under-wine)
file(GENERATE OUTPUT ${QM_UPDATER_UNDER_WINE}
     CONTENT "#!/bin/sh\nexec '${Python3_EXECUTABLE}' '${CMAKE_CURRENT_SOURCE_DIR}/helpers/updater_under_wine.py' '$<TARGET_FILE:Updater>' \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                      WORLD_EXECUTE)
foreach(name ${QM_WINDOWS_CLI_TESTS})
  add_test(NAME cli.${name} COMMAND ${Python3_EXECUTABLE} -m unittest -v ${name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/cli)
  set_tests_properties(cli.${name} PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED wine_prefix ENVIRONMENT
    "UPDATER_BIN=${QM_UPDATER_UNDER_WINE};UPDATER_UNDER_WINE=1;QM_USB_SIM_TCP=1;UPDATER_EXE=$<TARGET_FILE:Updater>;WINEPREFIX=${QM_WINE_PREFIX};QM_PEERS_DIR=${CMAKE_CURRENT_SOURCE_DIR}/peers;QM_NETNS_RUN=${PROJECT_SOURCE_DIR}/scripts/netns-run;PYTHONDONTWRITEBYTECODE=1")
endforeach()
# Under Wine a serial wait spins until its deadline (a pseudo-terminal's line events end at once),
# so recovery, timed by its serial exchanges, runs with no other test beside it.
set_tests_properties(cli.test_recovery PROPERTIES RUN_SERIAL TRUE)
