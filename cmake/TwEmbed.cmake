# tw_embed_text(<target> <input> <namespace> <symbol>)
#
# Compiles the bytes of a data file into target as
# `const std::string_view <namespace>::<symbol>`, regenerated when the file
# changes.
#
# The source is written when cmake runs, and a change of the data file runs
# cmake again. As a build step it would make every compile step of target
# wait until all the libraries target links are built, since a target's
# build steps come after its dependencies.
function(tw_embed_text target input ns symbol)
  get_filename_component(_base ${input} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_base}_embed.cpp)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${_out} -DNAMESPACE=${ns} -DNAME=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/TwEmbedText.cmake
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "tw_embed_text: cannot embed ${input}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/TwEmbedText.cmake)
  target_sources(${target} PRIVATE ${_out})
endfunction()
