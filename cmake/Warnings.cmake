# Every target of the project builds with the same warning set; CI turns them into errors.
add_compile_options(-Wall -Wextra -Wshadow)
if(VEXLO_WERROR)
  add_compile_options(-Werror)
endif()
