# The firmware set: every image and drive file the program carries, embedded
# into the program layer (fw_program) as read-only data.
#
# FW_FIRMWARE_DIR names a firmware folder to embed (a vendor's real files, laid
# out as src/program/images/catalogue_rows.h lists them). Left empty, the build
# generates the development set into <build>/firmware with tools/fw_generate.
# Either way tools/fw_pack checks the folder, writes one .incbin per file and
# the table of files and expected software checksums into <build>/generated.
set(FW_FIRMWARE_DIR "" CACHE PATH "Firmware folder to embed; empty for the generated development set")

#
# A cross build (the Windows .exe) runs the build machine's fw_generate and
# fw_pack from FW_HOST_TOOLS_DIR, a native build folder that holds them.
set(FW_HOST_TOOLS_DIR "" CACHE PATH "Folder with the build machine's fw_generate and fw_pack (cross builds)")
if(CMAKE_CROSSCOMPILING)
  if(NOT FW_HOST_TOOLS_DIR)
    message(FATAL_ERROR "A cross build needs -DFW_HOST_TOOLS_DIR=<a native build folder with fw_generate and fw_pack>")
  endif()
  foreach(tool fw_generate fw_pack)
    add_executable(${tool} IMPORTED)
    set_target_properties(${tool} PROPERTIES IMPORTED_LOCATION ${FW_HOST_TOOLS_DIR}/${tool})
  endforeach()
else()
  add_executable(fw_generate ${CMAKE_SOURCE_DIR}/tools/fw_generate.cpp)
  target_include_directories(fw_generate PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_executable(fw_pack ${CMAKE_SOURCE_DIR}/tools/fw_pack.cpp)
  target_include_directories(fw_pack PRIVATE ${CMAKE_SOURCE_DIR}/src)
endif()

set(FW_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
if(FW_FIRMWARE_DIR)
  get_filename_component(FW_EMBEDDED_DIR ${FW_FIRMWARE_DIR} ABSOLUTE)
  set(fw_pack_flags)
  set(fw_pack_depends)
else()
  set(FW_EMBEDDED_DIR ${CMAKE_BINARY_DIR}/firmware)
  add_custom_command(
    OUTPUT ${FW_EMBEDDED_DIR}/manifest.txt
    COMMAND fw_generate ${FW_EMBEDDED_DIR}
    DEPENDS fw_generate
    COMMENT "Generating the development firmware set in ${FW_EMBEDDED_DIR}"
    VERBATIM)
  set(fw_pack_flags --development-set)
  set(fw_pack_depends ${FW_EMBEDDED_DIR}/manifest.txt)
endif()

add_custom_command(
  OUTPUT ${FW_GENERATED_DIR}/firmware_blobs.S ${FW_GENERATED_DIR}/firmware_tables.cpp
  COMMAND fw_pack ${FW_EMBEDDED_DIR} ${FW_GENERATED_DIR}/firmware_blobs.S
          ${FW_GENERATED_DIR}/firmware_tables.cpp ${FW_GENERATED_DIR}/firmware.d ${fw_pack_flags}
  DEPENDS fw_pack ${fw_pack_depends}
  DEPFILE ${FW_GENERATED_DIR}/firmware.d
  COMMENT "Embedding the firmware folder ${FW_EMBEDDED_DIR}"
  VERBATIM)

target_sources(fw_program PRIVATE
  ${FW_GENERATED_DIR}/firmware_blobs.S ${FW_GENERATED_DIR}/firmware_tables.cpp)
# The generator is built in every configuration: the tests run it.
if(NOT CMAKE_CROSSCOMPILING)
  add_dependencies(fw_program fw_generate)
endif()
