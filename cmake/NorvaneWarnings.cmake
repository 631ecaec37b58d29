# Warnings and sanitizers applied to every target of the project (not to
# third-party code, which comes in through system include directories).
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
  # g++ 12 warns about std::expected/variant internals and coroutine frames in
  # ways that are false positives at -O2.
  add_compile_options(-Wno-maybe-uninitialized -Wno-dangling-reference -Wno-mismatched-new-delete)
endif()
if(NORVANE_WERROR)
  add_compile_options(-Werror)
endif()
if(NORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
