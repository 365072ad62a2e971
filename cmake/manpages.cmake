# The man pages of the three programs and the bash completion of quarndb, built with the programs
# and installed with them (make install, the .deb).
#
# quarndb(1) and quarndb-server(1) are made by help2man from the binaries' own --help (for
# quarndb, the help of every subcommand too, see cmake/manhelp.sh), so they list exactly the
# flags the programs take, with the sections of cmake/man/*.h2m added. quarndb-dump takes no
# arguments and has no --help: its page is written by hand in dump/quarndb-dump.1.in, with
# every setting filled in from dump/run.h.
#
# Left out of sanitizer builds, which install nothing, and when help2man is missing (a
# consumer's build without it still builds the programs; make deps installs it).
include(GNUInstallDirs)
if(SANITIZE)
  return()
endif()

set(QUARNDB_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${QUARNDB_MAN_DIR})
set(man_pages "")

find_program(QUARNDB_HELP2MAN help2man)
if(NOT QUARNDB_HELP2MAN)
  message(STATUS "help2man not found: the man pages of quarndb and quarndb-server are left out")
endif()

# quarndb_help2man(TARGET NAME "one-line description" [WRAPPER script])
function(quarndb_help2man target description)
  cmake_parse_arguments(H "" "WRAPPER" "" ${ARGN})
  if(NOT QUARNDB_HELP2MAN OR NOT TARGET ${target})
    return()
  endif()
  set(page ${QUARNDB_MAN_DIR}/${target}.1)
  set(include ${PROJECT_SOURCE_DIR}/cmake/man/${target}.h2m)
  if(H_WRAPPER)
    # help2man runs one program with --help: a small script in the build tree that runs the
    # wrapper on the binary.
    set(runner ${QUARNDB_MAN_DIR}/${target}-help)
    file(GENERATE OUTPUT ${runner}
         CONTENT "#!/bin/sh\nexec \"${H_WRAPPER}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  else()
    set(runner $<TARGET_FILE:${target}>)
  endif()
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${QUARNDB_HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${PROJECT_VERSION} --name=${description} --include=${include}
            --output=${page} ${runner}
    DEPENDS ${target} ${include} ${H_WRAPPER}
    COMMENT "Man page ${target}.1 from its --help"
    VERBATIM)
  set(man_pages ${man_pages} ${page} PARENT_SCOPE)
endfunction()

quarndb_help2man(quarndb "the operator's command line of a QuarnDB server"
                 WRAPPER ${PROJECT_SOURCE_DIR}/cmake/manhelp.sh)
quarndb_help2man(quarndb-server "the QuarnDB reference server")

# quarndb-dump(1): its settings, read from the header that defines them. A setting that cannot be
# found stops the configuration rather than leaving a page that says something else.
if(TARGET quarndb-dump)
  set(run_h ${PROJECT_SOURCE_DIR}/dump/run.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${run_h})
  file(READ ${run_h} run_text)
  foreach(pair DUMP_ENDPOINT:defaultEndpoint DUMP_MAIN_DB:MainDatabase DUMP_SYNC_DB:SyncDatabase
               DUMP_SITES_COLL:virtualSiteColl DUMP_DATA_DIR:kDataDir DUMP_DIR:kDumpDir
               DUMP_CLIENT_CERT:kClientCert DUMP_CLIENT_KEY:kClientKey DUMP_CA_CERT:kCACert)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 var)
    list(GET pair 1 name)
    if(NOT run_text MATCHES "constexpr char ${name}\\[\\] = \"([^\"]*)\";")
      message(FATAL_ERROR "dump/run.h: ${name} not found for the man page of quarndb-dump")
    endif()
    set(${var} ${CMAKE_MATCH_1})
  endforeach()
  if(NOT run_text MATCHES "requestTimeout = std::chrono::seconds\\(([0-9]+)\\);")
    message(FATAL_ERROR "dump/run.h: requestTimeout not found for the man page of quarndb-dump")
  endif()
  set(DUMP_TIMEOUT_S ${CMAKE_MATCH_1})
  configure_file(${PROJECT_SOURCE_DIR}/dump/quarndb-dump.1.in ${QUARNDB_MAN_DIR}/quarndb-dump.1
                 @ONLY)
  list(APPEND man_pages ${QUARNDB_MAN_DIR}/quarndb-dump.1)
endif()

if(man_pages)
  add_custom_target(man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(TARGET quarndb)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quarndb)
endif()
