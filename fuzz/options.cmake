# Compile options of the fuzz build (-DFW_FUZZ=ON, clang only): every library
# gets libFuzzer's coverage instrumentation and the sanitizers; the fuzz
# targets themselves link the fuzzer's main (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "FW_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz.sh does)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# The CRC runs eight compares per byte of every frame: traced, they cost the
# targets that move blocks a fifth of their speed and tell the fuzzer nothing.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/link/crc.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
