# The main page of the API reference: the section "## The library" of README.md, so that the
# reference and the README never tell two stories. Run by the docs target:
#   cmake -DREADME=README.md -DOUT=mainpage.md -P cmake/mainpage.cmake
file(READ ${README} text)
string(FIND "${text}" "\n## The library\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no section \"## The library\"")
endif()
math(EXPR start "${start} + 16")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${rest}" 0 ${end} rest)
endif()
file(WRITE ${OUT} "# The QuarnDB client library\n\n${rest}\n")
