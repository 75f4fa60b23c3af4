# nol_warnings(target): the project's warning set, as errors unless NOL_WERROR is off.
function(nol_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Wformat=2 -Wno-format-nonliteral)
  if(NOL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
