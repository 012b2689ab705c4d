# The fuzz configuration: every target gets libFuzzer's coverage instrumentation and the
# sanitizers; the fuzzers themselves link libFuzzer's main (fuzz/CMakeLists.txt).
if(VEXLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXLO_FUZZ needs clang with libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++ "
                        "-DCMAKE_C_COMPILER=clang (Debian packages clang and libclang-rt-14-dev)")
  endif()
  set(VEXLO_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VEXLO_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
