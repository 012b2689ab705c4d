# The resource compiler and the platform's headers, run as the build runs it:
#   cmake -DCOMMAND=<compiler command, arguments separated by |, with @SCRIPT@ @OUTPUT@ @DEPFILE@>
#         -DPREPROCESSOR=<the preprocessor command it runs, separated by |>
#         -DFOLDERS=<header folders, separated by |> -DWORK=<folder> -DMODULE_DEPFILE=<a module's .res.d>
#         -DSOURCE_ROOT=<the project> -P CheckResourceHeaders.cmake
# Every Windows-named header compiles in a resource script on its own (under RC_INVOKED it gives
# constants only); a header of any other system is not found; and what a module's script read
# lies in the project.
string(REPLACE "|" ";" COMMAND "${COMMAND}")
string(REPLACE "|" ";" PREPROCESSOR "${PREPROCESSOR}")
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(compile name text result)
  file(WRITE "${WORK}/${name}.rc" "${text}")
  set(command "")
  foreach(argument IN LISTS COMMAND)
    string(REPLACE "@SCRIPT@" "${WORK}/${name}.rc" argument "${argument}")
    string(REPLACE "@OUTPUT@" "${WORK}/${name}.res" argument "${argument}")
    string(REPLACE "@DEPFILE@" "${WORK}/${name}.res.d" argument "${argument}")
    list(APPEND command "${argument}")
  endforeach()
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status ERROR_VARIABLE errors
                  OUTPUT_VARIABLE output)
  set(${result} "${status}" PARENT_SCOPE)
  set(${result}_errors "${errors}${output}" PARENT_SCOPE)
endfunction()

set(count 0)
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE headers RELATIVE "${folder}" "${folder}/*.h")
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" name)
    # A script needs a resource of its own beside what the header gives.
    compile(${name} "#include <${header}>\n1 RCDATA BEGIN 1 END\n" result)
    # The compiler passes over some C it cannot use; the preprocessor's output shows all of it.
    execute_process(COMMAND ${PREPROCESSOR} -P "${WORK}/${name}.rc" RESULT_VARIABLE preprocessed
                    OUTPUT_VARIABLE text ERROR_VARIABLE errors)
    string(REPLACE "1 RCDATA BEGIN 1 END" "" text "${text}")
    string(STRIP "${text}" text)
    if(NOT result EQUAL 0 OR NOT preprocessed EQUAL 0 OR NOT text STREQUAL "")
      message(SEND_ERROR "${folder}/${header} is not safe for the resource compiler: declarations other than "
                         "#defines must stand under #ifndef RC_INVOKED.\n${result_errors}${errors}${text}")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no headers found in ${FOLDERS}")
endif()

compile(foreign "#include <stdio.h>\n1 RCDATA BEGIN 1 END\n" result)
if(result EQUAL 0)
  message(SEND_ERROR "the resource compiler found <stdio.h>: it must see the platform's headers only")
endif()

file(READ "${MODULE_DEPFILE}" dependencies)
string(REPLACE "\\\n" " " dependencies "${dependencies}")
string(REGEX REPLACE "^[^:]*:" "" dependencies "${dependencies}")
separate_arguments(dependencies UNIX_COMMAND "${dependencies}")
foreach(file IN LISTS dependencies)
  cmake_path(IS_PREFIX SOURCE_ROOT "${file}" NORMALIZE inside)
  if(NOT inside)
    message(SEND_ERROR "the resource compiler read ${file}, which is not the project's")
  endif()
endforeach()
message(STATUS "${count} headers compile in a resource script; nothing else was found")
