# 32-bit x86 Linux with the host's compiler (GCC, or Clang: the preset picks)
# and Debian's multilib (g++-multilib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# The flag that selects the machine; code compiled with it alone is compiled
# for the target's defaults (the tests' C caller is).
set(REFBUMP_MACHINE_FLAGS -m32)
set(CMAKE_C_FLAGS_INIT ${REFBUMP_MACHINE_FLAGS})
set(CMAKE_CXX_FLAGS_INIT ${REFBUMP_MACHINE_FLAGS})
set(CMAKE_EXE_LINKER_FLAGS_INIT ${REFBUMP_MACHINE_FLAGS})
