# The man pages of the three programs and the bash completion of quarndb, built with the programs
# and installed with them (make install, the .deb).
#
# quarndb(1) and quarndb-server(1) are made by help2man from the binaries' own --help (and, for
# quarndb, that of every subcommand: cmake/manhelp.sh), so they list exactly the flags the
# programs take, with the sections of cmake/man/*.h2m added. quarndb-dump takes no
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

set(QUARNDB_MAN_HELP ${PROJECT_SOURCE_DIR}/cmake/manhelp.sh)

# quarndb_help2man(TARGET "one-line description")
function(quarndb_help2man target description)
  if(NOT QUARNDB_HELP2MAN OR NOT TARGET ${target})
    return()
  endif()
  set(page ${QUARNDB_MAN_DIR}/${target}.1)
  set(gz ${page}.gz)
  set(include ${PROJECT_SOURCE_DIR}/cmake/man/${target}.h2m)
  # help2man runs one program with --help: a small script in the build tree, named as the
  # program (help2man takes the page's name from it), that runs cmake/manhelp.sh on the binary.
  set(runner ${QUARNDB_MAN_DIR}/run/${target})
  file(GENERATE OUTPUT ${runner}
       CONTENT "#!/bin/sh\nexec \"${QUARNDB_MAN_HELP}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  add_custom_command(
    OUTPUT ${page} ${gz}
    COMMAND ${QUARNDB_HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${PROJECT_VERSION} --name=${description} --include=${include}
            --output=${page} ${runner}
    COMMAND gzip -9nf -k ${page}
    DEPENDS ${target} ${include} ${QUARNDB_MAN_HELP}
    COMMENT "Man page ${target}.1 from its --help"
    VERBATIM)
  set(man_pages ${man_pages} ${gz} PARENT_SCOPE)
endfunction()

quarndb_help2man(quarndb "the operator's command line of a QuarnDB server")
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
  if(NOT run_text MATCHES "streamIdleTimeout = std::chrono::seconds\\(([0-9]+)\\);")
    message(FATAL_ERROR "dump/run.h: streamIdleTimeout not found for the man page of quarndb-dump")
  endif()
  set(DUMP_IDLE_S ${CMAKE_MATCH_1})
  configure_file(${PROJECT_SOURCE_DIR}/dump/quarndb-dump.1.in ${QUARNDB_MAN_DIR}/quarndb-dump.1
                 @ONLY)
  add_custom_command(
    OUTPUT ${QUARNDB_MAN_DIR}/quarndb-dump.1.gz
    COMMAND gzip -9nf -k ${QUARNDB_MAN_DIR}/quarndb-dump.1
    DEPENDS ${QUARNDB_MAN_DIR}/quarndb-dump.1
    VERBATIM)
  list(APPEND man_pages ${QUARNDB_MAN_DIR}/quarndb-dump.1.gz)
endif()

# Installed compressed, as Debian's policy asks (man reads them so everywhere).
if(man_pages)
  add_custom_target(man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The check of the pages and the completion against the programs (scripts/man_check.sh).
list(LENGTH man_pages man_count)
if(QUARNDB_BUILD_TESTS AND man_count EQUAL 3)
  add_test(NAME man_pages_and_completion
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/man_check.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(man_pages_and_completion PROPERTIES TIMEOUT 120 LABELS package)
endif()

if(TARGET quarndb)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quarndb)
endif()
