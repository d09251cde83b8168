# Writes OUTPUT, a C++ source holding every licence text of TEXT_DIR (*.txt
# and common/*.txt) as a byte array, found by its path without ".txt"
# ("mosquitto", "common/Apache-2.0"). The texts are the Debian packages'
# copyright files and the full licences they point at, written by
# scripts/gen-licences; nothing is read from disk at run time.
# Run by the build whenever a text changes (see app/CMakeLists.txt).
#
#   cmake -DTEXT_DIR=<dir> -DOUTPUT=<file.cpp> -P embed.cmake

if(NOT TEXT_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed.cmake: TEXT_DIR and OUTPUT are required")
endif()

file(GLOB_RECURSE texts RELATIVE "${TEXT_DIR}" "${TEXT_DIR}/*.txt")
list(SORT texts)

# CMake's regular expressions have no counted repetition.
string(REPEAT "0x..," 24 line)
set(arrays "")
set(rows "")
set(index 0)
foreach(file IN LISTS texts)
  string(REGEX REPLACE "\\.txt$" "" name "${file}")
  file(READ "${TEXT_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # 24 bytes to a line, each as 0xNN; a trailing zero keeps an empty text a
  # valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char text${index}[] = {\n${bytes}0x00};\n")
  string(APPEND rows "    {\"${name}\", {reinterpret_cast<const char *>(text${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(CONCAT content
  "// Generated from app/core/licences/ by embed.cmake. Do not edit.\n"
  "#include \"core/licences/licence_texts.h\"\n\n"
  "namespace {\n${arrays}\n"
  "struct Row {\n    const char *name;\n    QByteArrayView text;\n};\n"
  "const Row rows[] = {\n${rows}};\n}  // namespace\n\n"
  "QByteArrayView LicenceTexts::text(QByteArrayView name) {\n"
  "    for (const Row &row : rows)\n"
  "        if (name == row.name) return row.text;\n"
  "    return {};\n"
  "}\n")
file(WRITE "${OUTPUT}" "${content}")
