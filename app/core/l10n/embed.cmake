# Writes OUTPUT, a C++ source holding the translation tables of TABLE_DIR as
# byte arrays, so the tables are part of the library itself: nothing is read
# from disk at run time and a static library needs no resource initialisation.
# Run by the build whenever a table changes (see app/CMakeLists.txt).
#
#   cmake -DTABLE_DIR=<dir> -DOUTPUT=<file.cpp> -P embed.cmake

if(NOT TABLE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed.cmake: TABLE_DIR and OUTPUT are required")
endif()

# Function name in L10nTables, file in TABLE_DIR.
set(tables
  englishPhrases english.tsv
  traditionalPhrases traditional.tsv
  hantCharacters hant_chars.tsv)

# CMake's regular expressions have no counted repetition.
string(REPEAT "0x..," 24 line)
set(arrays "")
set(functions "")
list(LENGTH tables count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET tables ${i} name)
  list(GET tables ${j} file)
  file(READ "${TABLE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # 24 bytes to a line, each as 0xNN; a trailing zero keeps an empty table a
  # valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char ${name}Data[] = {\n${bytes}0x00};\n")
  string(APPEND functions
    "\nQByteArrayView L10nTables::${name}() {\n"
    "    return {reinterpret_cast<const char *>(${name}Data), ${size}};\n"
    "}\n")
endforeach()

string(CONCAT content
  "// Generated from app/core/l10n/*.tsv by embed.cmake. Do not edit.\n"
  "#include \"core/l10n/tables.h\"\n\nnamespace {\n${arrays}}  // namespace\n${functions}")
file(WRITE "${OUTPUT}" "${content}")
