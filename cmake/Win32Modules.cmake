# Modules of the product and of the tests: ELF shared objects under their Windows file names,
# which LoadLibraryW finds and loads.
#
#   vexlo_add_module(target FILE "Vexlo ASIO Plugin.dll" DEF exports.def SOURCES a.cpp ...)
#
# The .def file beside the sources says what the module exports, with ordinals: only those names
# are visible to GetProcAddress, and the ordinal table travels in the module.

# Unloading must unload: without this, a module with an inline variable or a template's static
# member is marked never to unload by the loader.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)

function(vexlo_add_module target)
  cmake_parse_arguments(PARSE_ARGV 1 MODULE "" "FILE;DEF;OUTPUT_DIRECTORY" "SOURCES")
  if(NOT MODULE_FILE OR NOT MODULE_DEF)
    message(FATAL_ERROR "vexlo_add_module(${target}): FILE and DEF are required")
  endif()
  if(NOT MODULE_OUTPUT_DIRECTORY)
    set(MODULE_OUTPUT_DIRECTORY ${VEXLO_PROGRAM_DIR})
  endif()
  get_filename_component(def "${MODULE_DEF}" ABSOLUTE)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  add_custom_command(
    OUTPUT ${generated}/exports.map ${generated}/ordinals.c
    COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DVERSION_SCRIPT=${generated}/exports.map
            -DORDINALS=${generated}/ordinals.c -P ${PROJECT_SOURCE_DIR}/cmake/DefExports.cmake
    DEPENDS ${def} ${PROJECT_SOURCE_DIR}/cmake/DefExports.cmake
    COMMENT "Export table of ${MODULE_FILE}")

  get_filename_component(stem "${MODULE_FILE}" NAME_WLE)
  get_filename_component(extension "${MODULE_FILE}" LAST_EXT)
  add_library(${target} MODULE ${MODULE_SOURCES} ${generated}/ordinals.c)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${stem}"
    PREFIX ""
    SUFFIX "${extension}"
    LIBRARY_OUTPUT_DIRECTORY ${MODULE_OUTPUT_DIRECTORY}
    BUILD_RPATH "$ORIGIN"
    LINK_DEPENDS ${generated}/exports.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${generated}/exports.map)
  if(NOT VEXLO_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
