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

# Clang takes the highest-sorting GCC library directory, 12-win32, whose
# libstdc++ has no std::mutex (GoogleTest needs it), and it ignores
# --gcc-install-dir for this target. So C++ takes the -posix variant's
# headers in place of its own, and the link finds its libraries first; they
# need winpthread, which g++-posix's specs add and Clang does not.
set(posix_gcc /usr/lib/gcc/i686-w64-mingw32/12-posix)
set(CMAKE_C_FLAGS_INIT "${REFBUMP_MACHINE_FLAGS} ${ucrt_defines}")
set(CMAKE_CXX_FLAGS_INIT "${REFBUMP_MACHINE_FLAGS} ${ucrt_defines} -nostdinc++ -isystem ${posix_gcc}/include/c++ -isystem ${posix_gcc}/include/c++/i686-w64-mingw32 -isystem ${posix_gcc}/include/c++/backward")

# Clang 19 has no -mcrtdll: naming -lucrt leaves out the driver's own
# -lmsvcrt. GNU ld then fails to find printf, as the link flags come before
# the objects; lld finds it wherever it stands. -static as in win32.cmake.
# Never -Wl,-S here: with lld it cancels -s.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${REFBUMP_MACHINE_FLAGS} -fuse-ld=lld -static -L${posix_gcc} -lucrt -lpthread")
