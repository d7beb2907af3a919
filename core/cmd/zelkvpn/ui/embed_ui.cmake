# Writes a C++ source that holds each page file's bytes, so the core serves its page without
# any file beside the program. Run as:
#   cmake -DOUT=<file.cpp> -DSRC_DIR=<folder> -DFILES=a,b,c -P embed_ui.cmake
string(REPLACE "," ";" _files "${FILES}")
set(_arrays "")
set(_table "")
set(_n 0)
foreach(_name IN LISTS _files)
  file(READ "${SRC_DIR}/${_name}" _hex HEX)
  string(LENGTH "${_hex}" _hexlen)
  math(EXPR _size "${_hexlen} / 2")
  # Sixteen bytes per line; a trailing zero keeps the array non-empty for an empty file.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REPEAT "0x..," 16 _row)
  string(REGEX REPLACE "(${_row})" "\\1\n    " _bytes "${_bytes}")
  string(APPEND _arrays "// ${_name}\nconst unsigned char kFile${_n}[] = {\n    ${_bytes}0x00};\n\n")
  string(APPEND _table "    {\"${_name}\", {reinterpret_cast<const char*>(kFile${_n}), ${_size}}},\n")
  math(EXPR _n "${_n} + 1")
endforeach()

set(_content "// Generated from the page files by embed_ui.cmake; do not edit.
#include \"core/cmd/zelkvpn/ui/ui_files.h\"

namespace zelk::ui {
namespace {

${_arrays}}  // namespace

const embeddedFile embeddedFiles[] = {
${_table}};
const size_t embeddedFileCount = ${_n};

}  // namespace zelk::ui
")
# Rewrite only on change so an unchanged page does not rebuild the core.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_content}")
