# The program's version, read from the one place that holds it: the banner's
# constants in src/frame/command_line.h (6, 11, 4 -> "6.11r04").
#
# Sets FW_VERSION_MAJOR, FW_VERSION_MINOR, FW_VERSION_RELEASE, FW_VERSION_TEXT
# (the form the banner prints) and FW_DEBIAN_VERSION (the package version:
# the banner's form is already a valid Debian upstream version and sorts as
# the releases do: 6.11r04 < 6.11r10 < 6.12r01).
set(fw_version_header ${CMAKE_CURRENT_LIST_DIR}/../src/frame/command_line.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fw_version_header})
file(STRINGS ${fw_version_header} fw_version_lines REGEX "kVersion(Major|Minor|Release) = [0-9]+;")
foreach(part Major Minor Release)
  string(TOUPPER ${part} upper)
  if(NOT fw_version_lines MATCHES "kVersion${part} = ([0-9]+)")
    message(FATAL_ERROR "No kVersion${part} in ${fw_version_header}")
  endif()
  set(FW_VERSION_${upper} ${CMAKE_MATCH_1})
endforeach()
if(FW_VERSION_MINOR LESS 10)
  set(fw_minor "0${FW_VERSION_MINOR}")
else()
  set(fw_minor "${FW_VERSION_MINOR}")
endif()
if(FW_VERSION_RELEASE LESS 10)
  set(fw_release "0${FW_VERSION_RELEASE}")
else()
  set(fw_release "${FW_VERSION_RELEASE}")
endif()
set(FW_VERSION_TEXT "${FW_VERSION_MAJOR}.${fw_minor}r${fw_release}")
set(FW_DEBIAN_VERSION "${FW_VERSION_TEXT}")
