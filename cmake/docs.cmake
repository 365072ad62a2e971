# The API reference (`make docs`, or the target docs): Doxygen over include/quarndb/ into
# build/docs/html, with the library section of README.md as its main page. Warnings fail it.
find_program(QUARNDB_DOXYGEN doxygen)
set(QUARNDB_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
set(QUARNDB_DOCS_MAINPAGE ${QUARNDB_DOCS_DIR}/mainpage.md)
if(QUARNDB_DOXYGEN)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QUARNDB_DOCS_DIR}/Doxyfile @ONLY)
  file(GLOB_RECURSE doc_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/quarndb/*.h)
  add_custom_command(
    OUTPUT ${QUARNDB_DOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
            -DOUT=${QUARNDB_DOCS_MAINPAGE} -P ${PROJECT_SOURCE_DIR}/cmake/mainpage.cmake
    COMMAND ${QUARNDB_DOXYGEN} ${QUARNDB_DOCS_DIR}/Doxyfile
    DEPENDS ${doc_headers} ${PROJECT_SOURCE_DIR}/README.md ${QUARNDB_DOCS_DIR}/Doxyfile
            ${PROJECT_SOURCE_DIR}/cmake/mainpage.cmake
    COMMENT "API reference: ${QUARNDB_DOCS_DIR}/html/index.html"
    VERBATIM)
  add_custom_target(docs DEPENDS ${QUARNDB_DOCS_DIR}/html/index.html)
else()
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "doxygen not found: run make deps"
                    COMMAND ${CMAKE_COMMAND} -E false)
endif()
