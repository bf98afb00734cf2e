# Cross-building the Windows x86-64 console executable with Debian's mingw-w64.
# The posix-threads compiler is the one whose libstdc++ has std::mutex and
# std::thread. AQ_WINDOWS_DEPS names the prefix holding the libraries built for
# mingw by scripts/build-windows.sh (OpenSSL, libcurl, RE2, Boost's headers).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(AQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${AQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${AQ_MINGW_TRIPLE}-windres)

if(NOT AQ_WINDOWS_DEPS AND DEFINED ENV{AQ_WINDOWS_DEPS})
  set(AQ_WINDOWS_DEPS $ENV{AQ_WINDOWS_DEPS})
endif()
# try_compile projects see the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AQ_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${AQ_MINGW_TRIPLE} ${AQ_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must look at the mingw libraries only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${AQ_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test discovery and ctest run the built programs through Wine.
find_program(AQ_WINE wine)
if(AQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${AQ_WINE})
endif()
