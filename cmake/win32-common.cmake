# What both Windows toolchains (win32.cmake with GCC, win32-clang.cmake with
# Clang) share: 32-bit x86 Windows on Debian's mingw-w64 headers and
# libraries, against the Universal CRT (the api-ms-win-crt-*.dll API sets)
# rather than msvcrt.dll, run under wine for the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Every translation unit sees the UCRT's headers: 0xE00 selects them (it
# defines _UCRT), and with mingw's own formatter off, printf is the runtime's.
set(ucrt_defines "-D__MSVCRT_VERSION__=0xE00 -D__USE_MINGW_ANSI_STDIO=0")

# Tests run the Windows programs under wine, in a prefix of the build tree's own.
# wine reads Unix file names in the character set of its locale: with none
# (the C locale) it cannot open a program whose path goes beyond ASCII, so it
# is always given a UTF-8 one, whatever its caller's environment holds. None
# of the caller's wine settings reach it: the prefix is wine's default,
# 32-bit one, served by the system's own wine. Nor does TMPDIR, with which
# Debian 13's wine 10 does not start ("free(): invalid pointer"). wine needs
# a HOME (for a user with no passwd entry and no HOME it crashes, SIGSEGV):
# it is given one of the tree's own beside the prefix, as scripts/wine-session
# gives it, never the caller's (wine makes its menu folders there). The
# program sees it only as wine's WINEHOMEDIR; wine hands no HOME on.
set(REFBUMP_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(REFBUMP_WINE_HOME "${REFBUMP_WINEPREFIX}.home")
set(REFBUMP_WINE_LOCALE LC_ALL=C.UTF-8)
set(REFBUMP_WINE_UNSET WINEARCH WINELOADER WINESERVER WINEDLLOVERRIDES WINEDLLPATH TMPDIR)
list(TRANSFORM REFBUMP_WINE_UNSET PREPEND "-u;" OUTPUT_VARIABLE wine_unset)
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env ${wine_unset} "WINEPREFIX=${REFBUMP_WINEPREFIX}" "HOME=${REFBUMP_WINE_HOME}" WINEDEBUG=-all
  ${REFBUMP_WINE_LOCALE} wine)
