# 32-bit x86 Windows with Debian's mingw-w64 (g++-mingw-w64-i686), against the
# Universal CRT (the api-ms-win-crt-*.dll API sets) rather than msvcrt.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The -posix variant: GoogleTest needs its threading. For the program itself
# the two variants compile the same code.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Every translation unit sees the UCRT's headers: 0xE00 selects them (it
# defines _UCRT), and with mingw's own formatter off, printf is the runtime's.
set(ucrt_defines "-D__MSVCRT_VERSION__=0xE00 -D__USE_MINGW_ANSI_STDIO=0")
set(CMAKE_C_FLAGS_INIT "${ucrt_defines}")
set(CMAKE_CXX_FLAGS_INIT "${ucrt_defines}")

# GCC 12 has no -mcrtdll, so the link takes a copy of the compiler's own specs
# with -lmsvcrt swapped for -lucrt. It is made here, beside each build tree
# (CMake's own trial builds included), so every link uses the same runtime.
execute_process(
  COMMAND "${CMAKE_CXX_COMPILER}" -dumpspecs
  OUTPUT_VARIABLE compiler_specs
  RESULT_VARIABLE dumpspecs_result)
if(NOT dumpspecs_result EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs failed; is g++-mingw-w64-i686 installed? (scripts/setup installs it)")
endif()
string(FIND "${compiler_specs}" "-lmsvcrt" msvcrt_at)
if(msvcrt_at EQUAL -1)
  message(FATAL_ERROR "the specs of ${CMAKE_CXX_COMPILER} do not link -lmsvcrt; cannot switch them to -lucrt")
endif()
string(REPLACE "-lmsvcrt" "-lucrt" ucrt_specs "${compiler_specs}")
file(WRITE "${CMAKE_BINARY_DIR}/ucrt.specs" "${ucrt_specs}")
# -static: libgcc, libstdc++ and winpthread go into the program, never as DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${CMAKE_BINARY_DIR}/ucrt.specs -static")

# Tests run the Windows programs under wine, in a prefix of the build tree's own.
set(REFBUMP_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env "WINEPREFIX=${REFBUMP_WINEPREFIX}" WINEDEBUG=-all wine)
