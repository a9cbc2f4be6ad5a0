# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the -posix thread model, whose
# libstdc++ has std::thread and std::mutex). The Windows libraries (Qt, QCoro, http-parser,
# GoogleTest) live in one prefix made by tools/windows/toolchain.sh; pass it as MERVANTOLE_WINSDK.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMERVANTOLE_WINSDK=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${MINGW_TRIPLET}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${MINGW_TRIPLET}-strip CACHE FILEPATH "")

if(NOT MERVANTOLE_WINSDK AND DEFINED ENV{MERVANTOLE_WINSDK})
  set(MERVANTOLE_WINSDK $ENV{MERVANTOLE_WINSDK})
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MERVANTOLE_WINSDK)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${MERVANTOLE_WINSDK})
set(CMAKE_PREFIX_PATH ${MERVANTOLE_WINSDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# moc, rcc and uic come from the Linux Qt of the same version (qt6-base-dev-tools).
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
