# 32-bit x86 Windows with Debian's mingw-w64 GCC (g++-mingw-w64-i686).
include(${CMAKE_CURRENT_LIST_DIR}/win32-common.cmake)

# The -posix variant: GoogleTest needs its threading. For the program itself
# the two variants compile the same code.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_C_FLAGS_INIT "${ucrt_defines}")
set(CMAKE_CXX_FLAGS_INIT "${ucrt_defines}")

# The runtime is chosen in the specs: GCC before 13 has no -mcrtdll, and the
# default specs of every version link -lmsvcrt. So the link takes a copy of
# the compiler's own specs with -lmsvcrt swapped for -lucrt. It is made here,
# beside each build tree (CMake's own trial builds included), so every link
# uses the same runtime.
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
# The flags are one command line, which a shell reads: the path is quoted
# there in single quotes (each of its own as '\''), for a build tree whose
# path has spaces, quotes or backticks in it.
string(REPLACE "'" "'\\''" specs_path "${CMAKE_BINARY_DIR}/ucrt.specs")
set(CMAKE_EXE_LINKER_FLAGS_INIT "'-specs=${specs_path}' -static")
