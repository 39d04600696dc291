# Compiler launcher, linker and warning settings shared by every target.
find_program(TW_CCACHE ccache)
if(TW_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TW_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TW_CCACHE})
endif()

find_program(TW_MOLD mold)
if(TW_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Designated initializers that name only some members are the intended way to
# build option records, so the missing-initializer warning is off.
set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(TW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
