# The sanitizer configuration instruments everything, tests included, so the same suite runs under it.
if(VEXLO_SANITIZE)
  set(VEXLO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VEXLO_SANITIZER_FLAGS})
  add_link_options(${VEXLO_SANITIZER_FLAGS})
endif()
