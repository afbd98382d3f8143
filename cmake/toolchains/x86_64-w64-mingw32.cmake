# 64-bit x86 Windows: a twin of the program from the same sources, for running
# the end-to-end tests where only 64-bit Wine works.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
