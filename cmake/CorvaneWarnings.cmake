# Warnings apply to the project's own targets only, never to system headers.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
