# SQLite compiled from its amalgamation (scripts/sqlite-amalgamation makes it from Debian's
# source package) with the options this program wants:
#   quarn_sqlite_amalgamation(<target> <folder holding sqlite3.c and sqlite3.h>)
#
# The options, each for what the program does with SQLite:
# - SQLITE_THREADSAFE=2: a connection is used by one thread at a time (every connection of the
#   program is opened with SQLITE_OPEN_NOMUTEX already and handed between threads only whole);
#   SQLite's global state keeps its own mutexes.
# - SQLITE_DEFAULT_MEMSTATUS=0: no allocation statistics, so no global mutex on every malloc
#   (the service turned them off at run time already).
# - SQLITE_DQS=0: double-quoted text is an identifier only (the service's connections turned
#   string literals in double quotes off already; a schema read from a file still parses).
# - SQLITE_LIKE_DOESNT_MATCH_BLOBS, SQLITE_OMIT_DEPRECATED, SQLITE_OMIT_SHARED_CACHE,
#   SQLITE_OMIT_LOAD_EXTENSION, SQLITE_OMIT_PROGRESS_CALLBACK, SQLITE_MAX_EXPR_DEPTH=0,
#   SQLITE_USE_ALLOCA: nothing uses what they take away; less work per statement.
# - SQLITE_ENABLE_COLUMN_METADATA: the data access layer asks which table and column a result
#   column comes from.
# - HAVE_USLEEP, HAVE_FDATASYNC, HAVE_LOCALTIME_R, HAVE_GMTIME_R, HAVE_POSIX_FALLOCATE,
#   HAVE_STRCHRNUL, HAVE_ISNAN (POSIX builds): what configure finds on Debian and the amalgamation
#   cannot know. Without HAVE_USLEEP the busy handler sleeps in whole seconds only, so a busy
#   timeout under one second fails at once.
# Debian's build also omits the lookaside allocator and keeps SECURE_DELETE (zeroing deleted
# content on every write); this build keeps SQLite's defaults for both.
set(QUARN_SQLITE_OPTIONS
  SQLITE_THREADSAFE=2
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_DQS=0
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_PROGRESS_CALLBACK
  SQLITE_MAX_EXPR_DEPTH=0
  SQLITE_USE_ALLOCA
  SQLITE_ENABLE_COLUMN_METADATA)

function(quarn_sqlite_amalgamation target folder)
  if(NOT EXISTS ${folder}/sqlite3.c OR NOT EXISTS ${folder}/sqlite3.h)
    message(FATAL_ERROR "${folder} holds no SQLite amalgamation: run scripts/sqlite-amalgamation ${folder}")
  endif()
  add_library(${target} STATIC ${folder}/sqlite3.c)
  target_include_directories(${target} SYSTEM PUBLIC ${folder})
  target_compile_definitions(${target} PRIVATE ${QUARN_SQLITE_OPTIONS})
  if(NOT WIN32)
    target_compile_definitions(${target} PRIVATE HAVE_USLEEP=1 HAVE_FDATASYNC=1 HAVE_LOCALTIME_R=1
      HAVE_GMTIME_R=1 HAVE_POSIX_FALLOCATE=1 HAVE_STRCHRNUL=1 HAVE_ISNAN=1)
  endif()
  # SQLite's own code: optimised even in a debug build, without the project's warnings.
  target_compile_options(${target} PRIVATE -O2 -w)
  target_link_libraries(${target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  if(NOT WIN32)
    target_link_libraries(${target} PUBLIC m)
  endif()
endfunction()
