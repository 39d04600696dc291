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
  target_link_options(${target} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${order_file}"
                      "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
endfunction()
