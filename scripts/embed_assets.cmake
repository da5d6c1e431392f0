# Writes OUT, a header holding each file of IN (a list) as a raw string literal named after the
# file: page.js becomes kAsset_page_js. Run by the build (CMakeLists.txt); the page is then part of
# the program and nothing is read from disk or fetched when it is served.
set(text "// Made by scripts/embed_assets.cmake from the files of src/tools/web/assets; edit those.\n#pragma once\n\nnamespace kvn {\n")
foreach(f ${IN})
  get_filename_component(name ${f} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  file(READ ${f} content)
  string(FIND "${content}" ")KVNASSET" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the literal's closing delimiter )KVNASSET")
  endif()
  string(APPEND text "inline constexpr const char kAsset_${id}[] = R\"KVNASSET(${content})KVNASSET\";\n")
endforeach()
string(APPEND text "\n}  // namespace kvn\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
