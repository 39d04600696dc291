# cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P TwEmbedText.cmake
#
# Writes a C++ source that defines `const std::string_view NAMESPACE::NAME`
# holding the bytes of IN, for data files compiled into a program, and
# `NAME`Sha256, the hex SHA-256 of those bytes, for a cheap check at start
# that the program's copy is the one the build checked. A .json file that
# does not parse stops the build.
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
string(SHA256 _sum "${_text}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"twembed(${_text})twembed\";\nextern const std::string_view ${NAME}Sha256;\nconst std::string_view ${NAME}Sha256 = \"${_sum}\";\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

