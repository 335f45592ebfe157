# Cross-building the Windows form with Debian's mingw-w64 (posix thread model, so std::thread
# and std::mutex work), linked statically: the executables need no DLLs beside the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARN_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUARN_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARN_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARN_MINGW_HOST}-windres)

# Libraries and headers come from the cross sysroot and from the folder of cross-built
# libraries (QUARN_WINDOWS_DEPS); programs (perl, tclsh, ...) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_MINGW_HOST})
if(QUARN_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUARN_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${QUARN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Run cross-built test programs under Wine (gtest_discover_tests and try_run use it).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
