# KORVAX_SANITIZE=address;undefined builds everything with those sanitizers.
set(KORVAX_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address;undefined)")
if(KORVAX_SANITIZE)
  list(JOIN KORVAX_SANITIZE "," _korvax_san)
  add_compile_options(-fsanitize=${_korvax_san} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_korvax_san})
endif()
