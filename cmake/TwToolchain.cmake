# Compiler launcher, linker and warning settings shared by every target.
find_program(TW_CCACHE ccache)
if(TW_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TW_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TW_CCACHE})
endif()

find_program(TW_MOLD mold)
if(TW_MOLD)
  # mold 1.10 (Debian 12) can place the RELRO range so that it does not start
  # on a page of its own; the loader's mprotect then fails and the program does
  # not start ("cannot apply additional memory protection after relocation").
  # Page-aligned loadable segments avoid that layout.
  add_link_options(-fuse-ld=mold -Wl,-z,separate-loadable-segments)
endif()

# Designated initializers that name only some members are the intended way to
# build option records, so the missing-initializer warning is off.
set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(TW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
