# cmake -DOUT=<file.cpp> -DDOCS=<dir> -DRELEASES=<file> -P TwEmbedDocs.cmake
#
# Writes a C++ source that defines the embedded documentation corpus of
# productdocs/embedded_data.h: every *.md file directly inside DOCS, in name
# order, and the release list RELEASES, each as a byte array (with a zero
# byte after the content, so an empty file still has an array). The output
# is replaced only when its text changes.
file(GLOB _docs RELATIVE ${DOCS} ${DOCS}/*.md)
list(SORT _docs)

function(_tw_bytes path out_var)
  file(READ ${path} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  set(${out_var} "${_bytes}0x00" PARENT_SCOPE)
  set(${out_var}_size ${_size} PARENT_SCOPE)
endfunction()

set(_text "// Generated from the docs and release-notes folders; do not edit.\n")
string(APPEND _text "#include \"productdocs/embedded_data.h\"\n\nnamespace tw::productdocs::embedded {\nnamespace {\n")
set(_index 0)
set(_table "")
foreach(_name IN LISTS _docs)
  _tw_bytes(${DOCS}/${_name} _b)
  string(APPEND _text "const unsigned char kDoc${_index}[] = {${_b}};\n")
  string(APPEND _table "    {\"${_name}\", kDoc${_index}, ${_b_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
_tw_bytes(${RELEASES} _r)
string(APPEND _text "const unsigned char kReleasesBytes[] = {${_r}};\n}  // namespace\n\n")
string(APPEND _text "const File kDocs[] = {\n${_table}    {nullptr, nullptr, 0},\n};\n")
string(APPEND _text "const size_t kDocsCount = ${_index};\n")
string(APPEND _text "const File kReleases = {\"releases.json\", kReleasesBytes, ${_r_size}};\n")
string(APPEND _text "}  // namespace tw::productdocs::embedded\n")
file(WRITE ${OUT}.tmp "${_text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
