# The Windows cross build's Python headers (included by the top-level CMakeLists.txt when the
# toolchain, cmake/toolchains/mingw-w64-x86_64.cmake, sets ORVEND_PYCONFIG_DIR).
#
# Debian has no Python headers for Windows. The build takes the include folder of the build
# machine's own release interpreter (its sysconfig "include" path, /usr/include/python3.X on
# Debian), never a debug build's (python3.Xd, whose headers are relative links into the release
# folder), and copies it into one folder of the build tree with every link resolved to the file
# it names, and the toolchain's Windows pyconfig.h in place of Debian's. (Python.h includes
# "pyconfig.h" from its own folder first, so an include path in front would not do.)
# Sets Python3_INCLUDE_DIRS to that folder.
set(ORVEND_BUILD_PYTHON /usr/bin/python3 CACHE FILEPATH
    "The build machine's release Python whose headers (python3-dev) the Windows build uses")

if(NOT ORVEND_PYTHON_INCLUDE_DIR)
  execute_process(
    COMMAND "${ORVEND_BUILD_PYTHON}" -c
            "import sys, sysconfig; print(sysconfig.get_paths()['include']); print(int(hasattr(sys, 'gettotalrefcount') or 'd' in sys.abiflags))"
    OUTPUT_VARIABLE _orvend_python_answer OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _orvend_python_rc)
  if(NOT _orvend_python_rc EQUAL 0)
    message(FATAL_ERROR "ORVEND_BUILD_PYTHON '${ORVEND_BUILD_PYTHON}' does not run: install "
                        "python3-dev, or name a release Python 3.9 or newer")
  endif()
  string(REPLACE "\n" ";" _orvend_python_answer "${_orvend_python_answer}")
  list(GET _orvend_python_answer 0 _orvend_python_include)
  list(GET _orvend_python_answer 1 _orvend_python_debug)
  if(_orvend_python_debug)
    message(FATAL_ERROR "ORVEND_BUILD_PYTHON '${ORVEND_BUILD_PYTHON}' is a debug build of Python: "
                        "the Windows build takes a release interpreter's headers")
  endif()
  set(ORVEND_PYTHON_INCLUDE_DIR "${_orvend_python_include}" CACHE PATH
      "Python.h of the build machine (python3-dev), used with the Windows pyconfig.h")
endif()
if(NOT EXISTS "${ORVEND_PYTHON_INCLUDE_DIR}/Python.h")
  message(FATAL_ERROR "No Python.h in '${ORVEND_PYTHON_INCLUDE_DIR}': install python3-dev")
endif()

set(Python3_INCLUDE_DIRS "${CMAKE_BINARY_DIR}/python-windows-include")
file(REMOVE_RECURSE "${Python3_INCLUDE_DIRS}")
file(GLOB_RECURSE _orvend_python_headers FOLLOW_SYMLINKS RELATIVE "${ORVEND_PYTHON_INCLUDE_DIR}"
     "${ORVEND_PYTHON_INCLUDE_DIR}/*.h")
list(REMOVE_ITEM _orvend_python_headers pyconfig.h)
foreach(_orvend_header IN LISTS _orvend_python_headers)
  file(REAL_PATH "${ORVEND_PYTHON_INCLUDE_DIR}/${_orvend_header}" _orvend_source)
  if(NOT EXISTS "${_orvend_source}")
    message(FATAL_ERROR "'${ORVEND_PYTHON_INCLUDE_DIR}/${_orvend_header}' is a link to nothing")
  endif()
  get_filename_component(_orvend_folder "${Python3_INCLUDE_DIRS}/${_orvend_header}" DIRECTORY)
  file(MAKE_DIRECTORY "${_orvend_folder}")
  file(COPY_FILE "${_orvend_source}" "${Python3_INCLUDE_DIRS}/${_orvend_header}")
endforeach()
file(COPY_FILE "${ORVEND_PYCONFIG_DIR}/pyconfig.h" "${Python3_INCLUDE_DIRS}/pyconfig.h")
