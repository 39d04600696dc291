# tw_embed_text(<target> <input> <namespace> <symbol>)
#
# Compiles the bytes of a data file into target as
# `const std::string_view <namespace>::<symbol>`, regenerated when the file
# changes.
function(tw_embed_text target input ns symbol)
  get_filename_component(_base ${input} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_base}_embed.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${_out} -DNAMESPACE=${ns} -DNAME=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/TwEmbedText.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/TwEmbedText.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
