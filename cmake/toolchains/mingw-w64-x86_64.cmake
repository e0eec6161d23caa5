# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix); the
# programs it builds run under wine64 through wine64-run.sh beside this file (CTest, test
# discovery). Used by the preset "windows-cross".
#
# Python: Debian has no Python headers for Windows. This build takes Debian's Python.h
# (python3-dev) with the minimal Windows pyconfig.h in python-windows/ beside this file, which
# exists for this cross build only. No Python library is linked: the plug-in finds the
# interpreter at run time, and no Windows Python is needed to build or test.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ORVEND_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix flavour: its libstdc++ has std::thread and std::mutex.
set(CMAKE_C_COMPILER ${ORVEND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVEND_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVEND_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${ORVEND_MINGW_TRIPLE}-objdump CACHE FILEPATH "MinGW-w64 objdump")

set(CMAKE_FIND_ROOT_PATH /usr/${ORVEND_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread are linked statically into every DLL and program, so
# that they need nothing beyond each other and Windows' own DLLs (KERNEL32, msvcrt, ...).
# "-static" links every library statically; Windows' system libraries are import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine64-run.sh")

# Read by the top-level CMakeLists.txt: where the Windows pyconfig.h is.
set(ORVEND_PYCONFIG_DIR "${CMAKE_CURRENT_LIST_DIR}/python-windows")
