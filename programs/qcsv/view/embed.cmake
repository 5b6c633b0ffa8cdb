# SPDX-License-Identifier: MIT
# Writes OUT, a C file holding each of FILES (in DIR) as a byte array named
# view_ followed by the file name, '.' becoming '_', and its size:
#   cmake -DDIR=... -DFILES="page.html;page.js" -DOUT=assets.c -P embed.cmake
set(text "/* Made by embed.cmake from the page's files; do not edit. */\n#include <stddef.h>\n")
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
    bytes "${bytes}")
  string(MAKE_C_IDENTIFIER "view_${name}" symbol)
  # One byte more, a NUL, so that an empty file still makes an array.
  string(APPEND text "const unsigned char ${symbol}[] = {\n${bytes}0};\n"
    "const size_t ${symbol}_size = ${size};\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
