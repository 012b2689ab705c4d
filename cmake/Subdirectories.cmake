# Adds each named subfolder that holds a CMakeLists.txt; a subsystem joins the build when its first file arrives.
function(vexlo_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
