/* Python's build configuration for 64-bit Windows, as far as Python.h needs it under the limited
 * API (the version ORVEND_PY_LIMITED_API of CMakeLists.txt gives). Used only by the MinGW-w64
 * cross build (mingw-w64-x86_64.cmake beside this folder): Debian ships Python's headers for
 * Linux only, and their pyconfig.h refuses any other target. The build puts this file in place
 * of Debian's pyconfig.h and takes every other header from Debian's python3-dev. A build on
 * Windows uses the host Python's own headers instead. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64)
#error "this pyconfig.h is for 64-bit Windows only"
#endif

#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* The interpreter lives in a DLL (python3.dll, python3X.dll), whose functions are dllimport,
 * unless Py_NO_ENABLE_SHARED says otherwise (the plug-in links no Python and defines it). */
#define HAVE_DECLSPEC_DLL
#if !defined(Py_NO_ENABLE_SHARED)
#define Py_ENABLE_SHARED 1
#endif

/* LLP64: long stays 32 bits, pointers and size_t are 64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1

#define HAVE_SSIZE_T 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1

#define PY_LITTLE_ENDIAN 1
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

#endif /* Py_CONFIG_H */
