# KORVAX_SANITIZE=address;undefined builds everything with those sanitizers.
set(KORVAX_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address;undefined)")
if(KORVAX_SANITIZE)
  list(JOIN KORVAX_SANITIZE "," _korvax_san)
  add_compile_options(-fsanitize=${_korvax_san} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_korvax_san})
  # Forced inlining only matters for speed; instrumented, it makes the
  # tier-1 passes take minutes to compile.
  add_compile_definitions(KORVAX_NO_FORCED_INLINE)
endif()
