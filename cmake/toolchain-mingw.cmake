# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (GCC 12, posix thread model) and runs
# the test programs under Wine.
#
#   cmake --preset win-release            (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake)
#   -DNOL_WIN_PREFIX=DIR                   the prefix scripts/build-win-deps.sh filled
#
# Needs g++-mingw-w64-x86-64-posix and libz-mingw-w64-dev; wine and wine64 for the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NOL_MINGW_TRIPLE x86_64-w64-mingw32)

# The -posix compilers have std::thread and std::mutex; Debian's unsuffixed ones are the win32
# thread model, which has neither in GCC 12.
find_program(CMAKE_C_COMPILER NAMES ${NOL_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${NOL_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${NOL_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})

if(NOT DEFINED NOL_WIN_PREFIX AND DEFINED ENV{NOL_WIN_PREFIX})
  set(NOL_WIN_PREFIX "$ENV{NOL_WIN_PREFIX}")
endif()
if(NOT NOL_WIN_PREFIX)
  set(NOL_WIN_PREFIX "$ENV{HOME}/.cache/nolpatch/win-deps")  # build-win-deps.sh's default
endif()
get_filename_component(NOL_WIN_PREFIX "${NOL_WIN_PREFIX}" ABSOLUTE)
set(NOL_WIN_PREFIX "${NOL_WIN_PREFIX}" CACHE PATH "Prefix of the cross-built dependencies")
# try_compile projects start with a fresh cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NOL_WIN_PREFIX)

# Windows libraries only: the prefix, then the mingw sysroot (zlib). Build tools from the host.
set(CMAKE_FIND_ROOT_PATH "${NOL_WIN_PREFIX}" /usr/${NOL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz-mingw-w64-dev has libz.a and libz.dll.a; the import library would make every DLL need
# zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Only system DLLs at run time: libgcc, libstdc++ and libwinpthread linked in. -static-libgcc
# -static-libstdc++ alone still leaves libwinpthread-1.dll with the posix thread model.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Executables and the DLLs they link side by side: Windows finds a linked DLL in the program's
# own folder (the engine DLLs are loaded by path and keep their own folder).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

# ctest and try_run start Windows programs through Wine, which hands back their exit code.
find_program(NOL_WINE NAMES wine wine64)
if(NOL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${NOL_WINE}")
endif()

# pkg-config reads the Windows .pc files only; the host's would put Linux include folders in
# front of the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${NOL_WIN_PREFIX}/lib/pkgconfig:/usr/${NOL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
