# cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P TwEmbedText.cmake
#
# Writes a C++ source that defines `const std::string_view NAMESPACE::NAME`
# holding the bytes of IN, for data files compiled into a program.
file(READ ${IN} _text)
string(FIND "${_text}" ")twembed\"" _bad)
if(NOT _bad EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"twembed(${_text})twembed\";\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

