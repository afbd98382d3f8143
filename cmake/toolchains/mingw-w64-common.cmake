# Shared by the mingw-w64 toolchain files: cross-compile for Windows with the
# Debian mingw-w64 compilers named by MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)

# Prefer the win32-threads flavour: nothing here uses threads, and it keeps
# winpthread out of the link whichever flavour the system default points at.
find_program(CMAKE_CXX_COMPILER NAMES ${MINGW_TRIPLET}-g++-win32 ${MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MINGW_TRIPLET}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
