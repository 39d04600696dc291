# cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P TwEmbedText.cmake
#
# Writes a C++ source that defines `const std::string_view NAMESPACE::NAME`
# holding the bytes of IN, for data files compiled into a program, and
# `const uint32_t NAMESPACE::NAME`Fnv1a, the 32-bit FNV-1a of those bytes
# (base's Fnv1a32), for a cheap check at start that the program's copy is
# the one the build checked. A .json file that does not parse stops the
# build.
file(READ ${IN} _text)
string(FIND "${_text}" ")twembed\"" _bad)
if(NOT _bad EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
if(IN MATCHES "\\.json$")
  string(JSON _type ERROR_VARIABLE _json_err TYPE "${_text}")
  if(_json_err)
    message(FATAL_ERROR "${IN} does not parse: ${_json_err}")
  endif()
endif()
# The byte loop takes about half a second, so its result is kept beside the
# output under the file's SHA-256 and reused while the file is unchanged.
file(SHA256 ${IN} _sum)
set(_fnv "")
if(EXISTS ${OUT}.fnv1a)
  file(READ ${OUT}.fnv1a _cached)
  if(_cached MATCHES "^${_sum} ([0-9]+)$")
    set(_fnv ${CMAKE_MATCH_1})
  endif()
endif()
if(_fnv STREQUAL "")
  file(READ ${IN} _hex HEX)
  string(REGEX MATCHALL ".." _bytes "${_hex}")
  set(_fnv 2166136261)
  foreach(_b IN LISTS _bytes)
    math(EXPR _fnv "((${_fnv} ^ 0x${_b}) * 16777619) & 0xFFFFFFFF")
  endforeach()
  file(WRITE ${OUT}.fnv1a "${_sum} ${_fnv}")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstdint>\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"twembed(${_text})twembed\";\nextern const uint32_t ${NAME}Fnv1a;\nconst uint32_t ${NAME}Fnv1a = ${_fnv}u;\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

