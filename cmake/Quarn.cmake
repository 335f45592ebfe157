# Project-wide helpers. Flags are set per target, never globally.

# quarn_target_defaults(<target>): warnings and, when asked for, sanitizers (ASan and UBSan
# together, or TSan on its own: the two cannot share a build).
function(quarn_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
  if(QUARN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUARN_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  if(QUARN_BUILD_FUZZ)
    # The fuzz build (fuzz/): every library carries libFuzzer's coverage instrumentation and the
    # sanitizers the targets link, so a target links the real library targets.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUARN_SANITIZE OR QUARN_SANITIZE_THREAD)
    # Tests that measure the process itself (thread stacks) know they run instrumented.
    target_compile_definitions(${target} PRIVATE QUARN_SANITIZED=1)
  endif()
endfunction()

# quarn_library(<name> SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# A static library whose folder is its public include directory.
function(quarn_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Q_PUBLIC_LIBS} PRIVATE ${Q_PRIVATE_LIBS})
  quarn_target_defaults(${name})
endfunction()

# quarn_add_test(<name> SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...] LIBS ...
#                [INCLUDES ...] [DEPENDS ...] [LABELS ...] [POSIX_ONLY] [WINDOWS_EXCLUDE <Suite.Case> ...])
# One GoogleTest executable registered with CTest; tests run from the build folder. This one
# declaration serves both platforms: SOURCES are built for Linux and for the Windows form (run
# under Wine by `make test-windows`), POSIX_SOURCES and WINDOWS_SOURCES for that platform only;
# POSIX_ONLY leaves the whole program out of the Windows form (it starts processes or uses the
# POSIX socket helpers), WINDOWS_EXCLUDE leaves single cases out under Windows (say why beside
# it). INCLUDES are further include folders, DEPENDS the programs the tests run. The label slow
# marks the end-to-end tests (the real service driven by its clients, a browser or a fault),
# which `make test-quick` leaves out.
function(quarn_add_test name)
  cmake_parse_arguments(Q "POSIX_ONLY" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;LIBS;INCLUDES;DEPENDS;LABELS;WINDOWS_EXCLUDE" ${ARGN})
  if(WIN32 AND Q_POSIX_ONLY)
    return()
  endif()
  if(WIN32)
    set(sources ${Q_SOURCES} ${Q_WINDOWS_SOURCES})
  else()
    set(sources ${Q_SOURCES} ${Q_POSIX_SOURCES})
  endif()
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${Q_INCLUDES})
  if(Q_DEPENDS)
    add_dependencies(${name} ${Q_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE QUARN_BUILD_DIR="${CMAKE_BINARY_DIR}" QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  quarn_target_defaults(${name})
  if(WIN32)
    # The few POSIX calls of the shared test sources (mkdtemp, setenv, unsetenv).
    target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/PosixCompat_windows.h)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One test per program, run under the emulator (Wine) by CTest; no discovery at build time.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT 300)
    if(WIN32 AND Q_WINDOWS_EXCLUDE)
      list(JOIN Q_WINDOWS_EXCLUDE ":" excluded)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "GTEST_FILTER=-${excluded}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    # The labels are set on the discovered tests by a script of their own, read after the
    # discovered list (gtest_discover_tests's PROPERTIES would split a list of labels).
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${Q_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()
