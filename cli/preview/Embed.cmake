# Writes OUT, a header holding the page's files as byte arrays: cmake -DOUT=... -DFILES="a|b" -P
# Embed.cmake. Each file's name (without its folder) becomes the path it is served under.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(file ${FILES})
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type known for ${file}")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  string(APPEND body "inline constexpr unsigned char kAsset${i}[] = {\n${hex}0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", kAsset${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from cli/preview/web/ by Embed.cmake; do not edit.
#pragma once
#include <cstddef>
namespace ovalith {
struct PreviewAsset {
  const char* name;
  const char* type;
  const unsigned char* data;
  std::size_t size;
};
${body}inline constexpr PreviewAsset kPreviewAssets[] = {
${table}};
}  // namespace ovalith
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
