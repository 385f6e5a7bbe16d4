# Warnings for our own code: on, and treated as errors. Third-party headers
# come in as system includes and are not affected.
set(TORMALIN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual
    -Wformat=2 -Werror)

function(tormalin_warnings target)
  target_compile_options(${target} PRIVATE ${TORMALIN_WARNINGS})
endfunction()
