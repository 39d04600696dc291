# Compiler launcher, linker and warning settings shared by every target.
find_program(TW_CCACHE ccache)
if(TW_CCACHE)
  # Compiles that use the precompiled header are cached only when ccache
  # ignores the header's predefined macros and time macros.
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${TW_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${TW_CCACHE})
endif()

# Static libraries are thin archives: they name their object files instead
# of holding copies, which would double the size of a build tree.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

find_program(TW_MOLD mold)
if(TW_MOLD)
  # mold 1.10 (Debian 12) can place the RELRO range so that it does not start
  # on a page of its own; the loader's mprotect then fails and the program does
  # not start ("cannot apply additional memory protection after relocation").
  # Page-aligned loadable segments avoid that layout.
  add_link_options(-fuse-ld=mold -Wl,-z,separate-loadable-segments)
endif()

# Replaces CMake's default flags of a build type, in C and C++, by ours;
# any other value given on the command line is kept.
function(tw_default_flags config default ours)
  foreach(lang C CXX)
    if(CMAKE_${lang}_FLAGS_${config} STREQUAL "${default}")
      set(CMAKE_${lang}_FLAGS_${config} "${ours}" CACHE STRING "Flags of ${config} builds" FORCE)
    endif()
  endforeach()
endfunction()

# The run tree keeps the debug information that backtraces, perf and gdb
# use (function names and line tables) and leaves out the
# descriptions of types and local variables, which took most of the compile
# time and space of -g.
tw_default_flags(RELWITHDEBINFO "-O2 -g -DNDEBUG" "-O2 -g1 -DNDEBUG")

# The sanitizer trees (the test trees) keep function names and line tables,
# which their reports and backtraces use, and leave out the descriptions of
# types and local variables: with -g every test binary carried over a
# gigabyte of them, and the test tree outgrew the disk of a CI machine.
if(TW_SANITIZE OR TW_TSAN)
  tw_default_flags(DEBUG "-g" "-g1")
endif()

# Optimised builds use -O2 rather than CMake's -O3. The program's time goes
# to the model, the disk and its own start. At -O3 the code is a tenth
# larger (more inlining and unrolling) and the session log and search
# benchmarks run no faster, while every run keeps resident the pages of the
# code it executes: a tool turn ran 0.7 MB of code of its own at -O3 and
# 0.5 MB at -O2.
tw_default_flags(RELEASE "-O3 -DNDEBUG" "-O2 -DNDEBUG")

# Each function and object in a section of its own, and the sections no
# program reaches left out of it: the packages hold code that only some
# programs use, and without this the binaries carried all of it. The
# sanitizer and fuzz trees keep their usual layout.
if(NOT TW_SANITIZE AND NOT TW_TSAN AND NOT TW_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  # The compiler's cold code (error paths, split-off cold blocks), start-up
  # code and static initialisers kept apart from the rest: mold otherwise
  # mixes them in input order, and every page of code a run touches is read
  # in with its neighbours, so a short run (a completion) touched about a
  # tenth more pages.
  add_link_options(-Wl,-z,keep-text-section-prefix)
endif()

# The programs (tw_static_runtime) carry the C++ runtime and the compiler's
# support library in their own code: the loader then maps, relocates and
# searches only the C library at each start, where libstdc++ alone took
# about 1.4 ms of every run (a --version, a completion, a one-shot answer).
# They load no C++ library of their own at start; the C++ libraries a few
# paths load later (ICU, the highlighter) come with their own runtime and
# speak C to ours. For every other program of these trees, the C++ and C
# runtimes come first among the libraries the loader maps: every symbol the
# loader looks up at start is searched for in the program and then in each
# library in this order, so the runtimes at the head of the list cost each
# lookup the fewest misses. The sanitizer runtimes must come first in their
# trees, which keep the usual order and link the runtimes as shared
# libraries.
if(NOT TW_SANITIZE AND NOT TW_TSAN AND NOT TW_FUZZ)
  set(_tw_static_runtime "$<BOOL:$<TARGET_PROPERTY:TW_STATIC_RUNTIME>>")
  add_link_options("$<$<NOT:${_tw_static_runtime}>:-Wl,--push-state,--no-as-needed,-lstdc++,-lc,-lm,--pop-state>")
  add_link_options("$<${_tw_static_runtime}:-static-libstdc++>" "$<${_tw_static_runtime}:-static-libgcc>")
endif()
# tw_static_runtime(<program>): see above.
function(tw_static_runtime target)
  set_target_properties(${target} PROPERTIES TW_STATIC_RUNTIME ON)
endfunction()

# Designated initializers that name only some members are the intended way to
# build option records, so the missing-initializer warning is off.
set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# gcc 12 at -O3 reports -Wrestrict inside libstdc++'s inlined std::string
# copies ("literal" + std::string&&, insert of a literal) that cannot overlap
# (gcc bug 105329, fixed in gcc 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TW_WARNINGS -Wno-restrict)
endif()
# clang 19 with libstdc++ 12: std::stable_sort calls std::get_temporary_buffer,
# deprecated in C++20, and clang reports it at our call sites.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND TW_WARNINGS -Wno-deprecated-declarations)
endif()

if(TW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # The test programs of this tree are linked at a fixed address. The
  # undefined-behaviour checks keep hundreds of megabytes of descriptors
  # that point at each other; in a position-independent program every such
  # pointer is a relocation the loader applies at each start (a test program
  # took 4.7 s to list no tests, and a third of its size was relocations).
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The TSan tree (scripts/test --tsan): every library is instrumented, and
# optimised a little, since instrumented code at -O0 runs the tests many
# times slower.
if(TW_TSAN)
  if(TW_SANITIZE OR TW_FUZZ)
    message(FATAL_ERROR "TW_TSAN cannot be combined with TW_SANITIZE or TW_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1)
  # gcc 12 at -O1 takes an engaged std::optional's value for uninitialised
  # (jobs/binding.cpp, a deadline optional<time_point>), which the Debug
  # and release trees do not report.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND TW_WARNINGS -Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=thread)
endif()

if(TW_LOCK_RANKS)
  add_compile_definitions(TW_LOCK_RANKS=1)
endif()

# The fuzz tree: every library is instrumented for coverage-guided fuzzing
# and sanitized; only the fuzz_<name> programs link the libFuzzer driver.
if(TW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TW_FUZZ needs clang (scripts/fuzz configures clang-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
