# Turns a module's export list (.def) into what the linker and the loader use:
#   cmake -DDEF=file.def -DVERSION_SCRIPT=out.map -DORDINALS=out.c -P DefExports.cmake
# The version script exports exactly the listed names; the C file holds the ordinal table as the
# descriptor of an ELF note named "Win32" of type 2, each record a 16-bit ordinal (little
# endian) and the terminated name. Lines: LIBRARY, EXPORTS, then "Name [@ordinal] [NONAME]
# [PRIVATE] [DATA]"; ';' starts a comment.
file(STRINGS "${DEF}" lines)
set(names "")
set(bytes "")
set(count 0)
set(line_number 0)
set(in_exports FALSE)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(REGEX REPLACE ";.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^LIBRARY([ \t].*)?$")
    continue()
  endif()
  if(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
    continue()
  endif()
  if(NOT in_exports OR NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)([ \t]+@([0-9]+))?([ \t]+(NONAME|PRIVATE|DATA))*$")
    message(FATAL_ERROR "${DEF}:${line_number}: not an export line: '${line}'")
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(APPEND names "    ${name};\n")
  if(CMAKE_MATCH_3)
    set(ordinal "${CMAKE_MATCH_3}")
    if(ordinal LESS 1 OR ordinal GREATER 65535)
      message(FATAL_ERROR "${DEF}:${line_number}: ordinal ${ordinal} is out of 1..65535")
    endif()
    math(EXPR low "${ordinal} % 256")
    math(EXPR high "${ordinal} / 256")
    string(APPEND bytes "${low}, ${high}, ")
    string(LENGTH "${name}" length)
    math(EXPR last "${length} - 1")
    foreach(i RANGE ${last})
      string(SUBSTRING "${name}" ${i} 1 character)
      string(HEX "${character}" hex)
      string(APPEND bytes "0x${hex}, ")
    endforeach()
    string(APPEND bytes "0,\n    ")
    math(EXPR count "${count} + ${length} + 3")
  endif()
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${DEF}: no exports")
endif()
file(WRITE "${VERSION_SCRIPT}" "{\n  global:\n${names}  local: *;\n};\n")
if(count EQUAL 0)
  set(count 1)
  set(bytes "0")
endif()
file(WRITE "${ORDINALS}" "/* Generated from ${DEF}: the module's ordinal table. */
struct OrdinalNote {
    unsigned int nameSize, descriptorSize, type;
    char name[8];
    unsigned char table[${count}];
};
__attribute__((section(\".note.win32.exports\"), used, aligned(4)))
static const struct OrdinalNote ordinalNote = {6, ${count}, 2, \"Win32\", {
    ${bytes}}};
")
