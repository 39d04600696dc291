# The functions a program's common runs execute, laid out side by side.
#
# The kernel maps a program's code 64 KiB around each page it first runs,
# so a short run (a one-shot answer, a chat start) that calls a few
# thousand functions spread over the whole 15 MB of code has nearly all of
# it resident. tw_text_order(<target> <file>) links the target with lld
# and places the functions named in <file> (mangled names, one a line,
# written by bench/run_e2e.sh with TEXT_ORDER=<file>) first, in that order;
# the rest follow in the usual order, and names the program no longer has
# are skipped. Optimised builds without sanitizers only, and only where
# lld is installed; elsewhere the target links as every other one does.
#
# What makes the blocks a run maps match the order's layout:
# - The segments are aligned to 64 KiB, so the program is loaded at an
#   address that is a multiple of 64 KiB. With 4 KiB alignment the load
#   address is random within 64 KiB, each 64 KiB window the kernel maps
#   around a fault straddles two of the file's 64 KiB blocks, and an
#   isolated function costs two of them.
# - Cold code, start-up code and static initialisers are not split into
#   output sections of their own (-z keep-text-section-prefix, which the
#   other programs link with): the order places the ones a run executes
#   among the rest of its code, instead of in blocks at the end of .text.
# - The PLT and the .init/.fini stubs come before the ordered functions
#   (TwTextOrder.ld).
# The link also writes <program>.map, the input sections and the functions
# each holds (mangled, as the order names them), which the order's writer
# reads: a name that several objects define locally orders every section
# that holds it, and in a library built without function sections (the
# Debian archives of zstd, yaml-cpp, re2) that is the object's whole code.
find_program(TW_LLD ld.lld)

function(tw_text_order target order_file)
  if(TW_SANITIZE OR TW_TSAN OR TW_FUZZ OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  if(NOT TW_LLD)
    message(STATUS "lld not found: ${target} links without its text order")
    return()
  endif()
  # The last -fuse-ld wins over the tree's own linker.
  target_link_options(
    ${target} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${order_file}" "LINKER:--no-warn-symbol-ordering"
    "LINKER:-z,max-page-size=65536" "LINKER:-z,nokeep-text-section-prefix"
    "LINKER:-T,${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TwTextOrder.ld" "LINKER:-Map=$<TARGET_FILE:${target}>.map"
    "LINKER:--no-demangle")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file}
                                                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TwTextOrder.ld)
endfunction()
