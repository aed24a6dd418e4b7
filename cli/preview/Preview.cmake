# `ovalith preview`: the page's files built into the command, and the HTTP server library.
# Included from cli/CMakeLists.txt once the ovalith_cli target exists.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(preview_dir ${CMAKE_CURRENT_LIST_DIR})
set(preview_files ${preview_dir}/web/index.html ${preview_dir}/web/app.js ${preview_dir}/web/style.css)
set(preview_header ${CMAKE_CURRENT_BINARY_DIR}/PreviewAssets.h)
string(REPLACE ";" "|" preview_file_list "${preview_files}")  # one argument on the command line
add_custom_command(
  OUTPUT ${preview_header}
  COMMAND ${CMAKE_COMMAND} -DOUT=${preview_header} "-DFILES=${preview_file_list}"
          -P ${preview_dir}/Embed.cmake
  VERBATIM
  DEPENDS ${preview_files} ${preview_dir}/Embed.cmake
  COMMENT "Embedding the preview page")
target_sources(ovalith_cli PRIVATE ${preview_header})
target_link_libraries(ovalith_cli PUBLIC PkgConfig::HTTPLIB)
