add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
if(VIGIL_WERROR)
  add_compile_options(-Werror)
endif()
