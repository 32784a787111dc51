# 32-bit x86 Windows with Clang 19 and LLVM's linker (clang-19, lld-19), on
# the same mingw-w64 headers and libraries as win32.cmake's GCC.
include(${CMAKE_CURRENT_LIST_DIR}/win32-common.cmake)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
# The target is a flag of every compile and link (and the flag that the C
# caller takes alone), not CMake's own --target, so that a command made from
# the build's flags, as the file tests make theirs, compiles for Windows too.
set(REFBUMP_MACHINE_FLAGS --target=i686-w64-mingw32)
# mingw-w64's binutils read and rename the COFF objects.
set(CMAKE_OBJCOPY i686-w64-mingw32-objcopy)
set(CMAKE_NM i686-w64-mingw32-nm)
set(CMAKE_OBJDUMP i686-w64-mingw32-objdump)
set(CMAKE_AR i686-w64-mingw32-ar)
set(CMAKE_RANLIB i686-w64-mingw32-ranlib)

# Clang takes the highest-sorting GCC library directory, the -win32 variant's,
# and it ignores --gcc-install-dir for this target; GoogleTest needs the
# -posix variant's libstdc++ (std::mutex on winpthread). So C++ takes that
# variant's headers in place of its own, and the link finds its libraries
# first; they need winpthread, which g++-posix's specs add and Clang does not.
# Where they are is asked of that compiler, so no GCC version is named here,
# and asked at every configure (as include directories and libraries, not
# cached flags), so a tree configured before an upgrade follows the compiler.
set(posix_gxx i686-w64-mingw32-g++-posix)
execute_process(COMMAND ${posix_gxx} -print-libgcc-file-name
  OUTPUT_VARIABLE posix_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE libgcc_result ERROR_QUIET)
execute_process(COMMAND ${posix_gxx} -x c++ -E -v -o /dev/null /dev/null
  ERROR_VARIABLE posix_search RESULT_VARIABLE search_result OUTPUT_QUIET)
# The C++ header directories of its include search list, in its order.
string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" posix_search "${posix_search}")
string(REGEX MATCHALL "[^ \n]+/include/c\\+\\+[^ \n]*" posix_cxx_headers "${CMAKE_MATCH_1}")
if(NOT libgcc_result EQUAL 0 OR NOT search_result EQUAL 0 OR NOT EXISTS "${posix_libgcc}")
  message(FATAL_ERROR "win32-clang needs mingw-w64's GCC, posix variant (${posix_gxx}): install g++-mingw-w64-i686-posix (scripts/setup installs it)")
endif()
list(GET posix_cxx_headers 0 posix_cxx_header_top)
if(NOT EXISTS "${posix_cxx_header_top}/cstddef")
  message(FATAL_ERROR "${posix_gxx} lists no C++ headers (${posix_cxx_headers}): install g++-mingw-w64-i686-posix (scripts/setup installs it)")
endif()
get_filename_component(posix_gcc_libraries "${posix_libgcc}" DIRECTORY)

set(CMAKE_C_FLAGS_INIT "${REFBUMP_MACHINE_FLAGS} ${ucrt_defines}")
set(CMAKE_CXX_FLAGS_INIT "${REFBUMP_MACHINE_FLAGS} ${ucrt_defines} -nostdinc++")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${posix_cxx_headers})

# Clang 19 has no -mcrtdll: naming -lucrt leaves out the driver's own
# -lmsvcrt (GNU ld would need it after the objects, where these libraries
# stand; lld finds it wherever it stands). -static as in win32.cmake.
# Never -Wl,-S here: with lld it cancels -s.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${REFBUMP_MACHINE_FLAGS} -fuse-ld=lld -static")
set(CMAKE_C_STANDARD_LIBRARIES "-L${posix_gcc_libraries} -lucrt -lpthread")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")
