# Resources of modules and programs: a resource script (.rc) compiled by a real resource
# compiler into the standard binary .res format, and that file, byte for byte, linked into the
# target as the descriptor of an ELF note (name "Win32", type 1) in a section of its own,
# .note.win32.resources, where FindResourceW finds it in memory and GetFileVersionInfoW on disk.
#
#   vexlo_target_resources(target script.rc [DEPENDS files...] [INCLUDE_DIRECTORIES folders...])
#
# The script is preprocessed as the system's resource compiler does, with RC_INVOKED and _WIN32
# defined, against the platform's Windows-named headers and the script's own folder only: no
# other system's headers can be found. Files the script names (icons, manifests, scripts) are
# found beside it or in INCLUDE_DIRECTORIES; list them in DEPENDS so that a change rebuilds it.

find_program(VEXLO_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED
             DOC "the resource compiler (Debian's binutils-mingw-w64-x86-64)")

set(VEXLO_RESOURCE_INCLUDE_DIRECTORIES
    ${PROJECT_SOURCE_DIR}/platform/shared/include
    ${PROJECT_SOURCE_DIR}/platform/win32/include)

# The preprocessor's command for resource scripts, reading headers from the platform's folders
# and ARGN only. -nostdinc keeps every other header out of reach; -undef drops the compiler's
# own predefined names (a resource named "linux" must stay a name).
function(vexlo_resource_preprocessor_command out)
  set(command ${CMAKE_C_COMPILER} -E -xc -nostdinc -undef -DRC_INVOKED -D_WIN32 -D_WIN64)
  foreach(folder IN LISTS ARGN VEXLO_RESOURCE_INCLUDE_DIRECTORIES)
    list(APPEND command -I${folder})
  endforeach()
  set(${out} ${command} PARENT_SCOPE)
endfunction()

# The resource compiler's command for `script` into `output`, with `depfile` naming the headers
# it read; the header check in the tests runs the same command.
function(vexlo_resource_compiler_command out script output depfile)
  vexlo_resource_preprocessor_command(preprocessor ${ARGN})
  list(POP_FRONT preprocessor program)
  set(command ${VEXLO_WINDRES} --preprocessor=${program})
  foreach(argument IN LISTS preprocessor ITEMS -MD -MF ${depfile} -MT ${output})
    list(APPEND command --preprocessor-arg=${argument})
  endforeach()
  # The compiler looks for the files a script names (icons, manifests) in its own folders.
  foreach(folder IN LISTS ARGN)
    list(APPEND command --include-dir=${folder})
  endforeach()
  list(APPEND command --codepage=65001 -J rc -O res -i ${script} -o ${output})
  set(${out} ${command} PARENT_SCOPE)
endfunction()

function(vexlo_target_resources target script)
  cmake_parse_arguments(PARSE_ARGV 2 RESOURCES "" "" "DEPENDS;INCLUDE_DIRECTORIES")
  get_target_property(already ${target} VEXLO_RESOURCE_SCRIPT)
  if(already)
    message(FATAL_ERROR "vexlo_target_resources(${target}): ${already} is its resource script already; "
                        "a module has one, which may #include others")
  endif()
  get_filename_component(script "${script}" ABSOLUTE)
  get_filename_component(folder "${script}" DIRECTORY)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}.resources)
  set(res ${generated}/resources.res)
  # VEXLO_RESOURCE_FILE: the compiled .res file, for tests that compare what a module carries.
  set_target_properties(${target} PROPERTIES VEXLO_RESOURCE_SCRIPT "${script}" VEXLO_RESOURCE_FILE "${res}")
  vexlo_resource_compiler_command(command ${script} ${res} ${res}.d ${folder} ${RESOURCES_INCLUDE_DIRECTORIES})
  add_custom_command(
    OUTPUT ${res}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${command}
    MAIN_DEPENDENCY ${script}
    DEPENDS ${RESOURCES_DEPENDS}
    DEPFILE ${res}.d
    WORKING_DIRECTORY ${folder}
    COMMENT "Resources of ${target}"
    VERBATIM)

  # The note's descriptor starts 4-aligned after the 12-byte header and the padded name.
  set(note ${generated}/resources.s)
  file(WRITE ${note}.in
"/* Generated: the resources of ${target} from ${script}. */
	.section .note.win32.resources,\"a\",@note
	.balign 4
	.long 6
	.long 2f - 1f
	.long 1
	.asciz \"Win32\"
	.balign 4
1:	.incbin \"${res}\"
2:	.balign 4
	.section .note.GNU-stack,\"\",@progbits
")
  configure_file(${note}.in ${note} COPYONLY)
  set_source_files_properties(${note} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${target} PRIVATE ${note})
endfunction()
