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

# quarn_add_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable registered with CTest; tests run from the build folder.
function(quarn_add_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE QUARN_BUILD_DIR="${CMAKE_BINARY_DIR}" QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  quarn_target_defaults(${name})
  if(CMAKE_CROSSCOMPILING)
    # One test per program, run under the emulator (Wine) by CTest; no discovery at build time.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${Q_LABELS}" TIMEOUT 300)
  endif()
endfunction()
