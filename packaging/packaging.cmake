# Packages: a Debian package of the Linux build, a zip of the Windows build.
#
#   cmake --build build && (cd build && cpack)          -> build/packages/flashwright_<v>_<arch>.deb
#   cmake --build build-win32 && (cd build-win32 && cpack) -> build-win32/packages/flashwright-<v>-win64.zip
#
# The Debian package holds flashwright, unitsim and primewright in /usr/bin,
# their manual pages, the stand-in unit's scenarios in
# /usr/share/flashwright/scenarios and the documentation; it has no maintainer
# scripts (nothing runs as root on install). The zip holds flashwright.exe,
# primewright.exe and the README. The version is the program's own
# (packaging/version.cmake).
#
# The rules are set up at the end of the top folder's processing, so they see
# every program target, whatever order the build defines them in, and also in a
# build that stops early (the Windows build does).

function(fw_packaging)
  set(pkg ${CMAKE_SOURCE_DIR}/packaging)
  set(CPACK_PACKAGE_NAME flashwright)
  set(CPACK_PACKAGE_VENDOR "The Flashwright developers")
  set(CPACK_PACKAGE_CONTACT "The Flashwright developers <flashwright@example.com>")
  set(CPACK_PACKAGE_VERSION ${FW_DEBIAN_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updates for weighing instruments over a serial line")
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_SOURCE_GENERATOR "")
  set(programs flashwright)
  if(TARGET primewright)
    list(APPEND programs primewright)
  endif()

  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    install(TARGETS ${programs} RUNTIME DESTINATION .)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME flashwright-${FW_VERSION_TEXT}-win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    include(CPack)
    return()
  endif()

  list(APPEND programs unitsim)
  install(TARGETS ${programs} RUNTIME DESTINATION bin)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/sim/scenarios/ DESTINATION share/flashwright/scenarios
          FILES_MATCHING PATTERN "*.scn")
  set(doc share/doc/flashwright)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${doc})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${doc}/docs FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)
  install(FILES ${pkg}/copyright DESTINATION ${doc})

  # Manual pages and the changelog, dated and versioned here, compressed as
  # Debian wants them.
  find_program(FW_GZIP gzip REQUIRED)
  # (SOURCE_DATE_EPOCH, when set, fixes the date.)
  string(TIMESTAMP day "%Y-%m-%d" UTC)
  string(TIMESTAMP FW_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
  set(out ${CMAKE_BINARY_DIR}/packaging)
  configure_file(${pkg}/changelog.in ${out}/changelog @ONLY)
  set(compressed ${out}/changelog.gz)
  add_custom_command(OUTPUT ${out}/changelog.gz
    COMMAND ${FW_GZIP} -9nkf ${out}/changelog
    DEPENDS ${out}/changelog VERBATIM)
  foreach(program ${programs})
    set(DATE ${day})
    set(VERSION ${FW_VERSION_TEXT})
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${program}.1 ${out}/man/${program}.1 @ONLY)
    add_custom_command(OUTPUT ${out}/man/${program}.1.gz
      COMMAND ${FW_GZIP} -9nkf ${out}/man/${program}.1
      DEPENDS ${out}/man/${program}.1 VERBATIM)
    list(APPEND compressed ${out}/man/${program}.1.gz)
    install(FILES ${out}/man/${program}.1.gz DESTINATION share/man/man1)
  endforeach()
  add_custom_target(fw_package_files ALL DEPENDS ${compressed})
  install(FILES ${out}/changelog.gz DESTINATION ${doc})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The extended description; CPack puts the summary line above it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"flashwright finds the serial port and the weighing unit (display,
transmitter, remote I/O or comms unit) at whatever rate and state it is in,
identifies and reports it, writes a new boot loader and software into its
MCU flash, brings its resource files up to date, updates whole installations
through the connected unit, interrogates units and extracts their logs, and
keeps a time-stamped log of every run.
.
unitsim is a stand-in installation of units on a pseudo-terminal, with ready
scenarios, to try flashwright without hardware; primewright programs blank
chips and pre-production boards for flashwright's manufacturing mode.")
  include(CPack)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL fw_packaging)
