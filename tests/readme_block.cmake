# Writes the first C++ block of README that follows the text HEADING into
# OUT, so that the README's example is built from the README itself.
#   cmake -DREADME=... -DHEADING=... -DOUT=... -P readme_block.cmake
file(READ "${README}" text)
string(FIND "${text}" "${HEADING}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no '${HEADING}'")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "```cpp\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no C++ block after '${HEADING}'")
endif()
math(EXPR at "${at} + 7")
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "\n```" end)
string(SUBSTRING "${text}" 0 ${end} code)
file(WRITE "${OUT}.new" "${code}\n")
# Rewritten only when it changed, so that an edit elsewhere in the README
# rebuilds nothing.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
