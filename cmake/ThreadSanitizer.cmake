# The ThreadSanitizer configuration instruments everything for the concurrency stress suite.
# It cannot be combined with AddressSanitizer, so it is a configuration of its own.
if(VEXLO_TSAN)
  if(VEXLO_SANITIZE OR VEXLO_FUZZ)
    message(FATAL_ERROR "VEXLO_TSAN cannot be combined with VEXLO_SANITIZE or VEXLO_FUZZ: ThreadSanitizer "
                        "and AddressSanitizer exclude each other; configure a build folder of its own")
  endif()
  set(VEXLO_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${VEXLO_TSAN_FLAGS})
  add_link_options(${VEXLO_TSAN_FLAGS})
  # KeMemoryBarrier's fence orders register accesses as the device model sees them; no thread
  # synchronizes with another through it, so ThreadSanitizer not modelling fences loses nothing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()
