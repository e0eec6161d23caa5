cmake_minimum_required(VERSION 3.25)
# Configures the Windows cross build (the plug-in only) in scratch folders and checks where its
# Python headers come from:
#  - by default, the include folder of the build machine's release python3 (its sysconfig), even
#    where a debug interpreter's folder (python3.Xd) sits beside it;
#  - a header folder of relative links (as Debian's python3.Xd is) is copied with every link
#    resolved, and the Windows pyconfig.h replaces the folder's own;
#  - a debug interpreter named as the build machine's Python is refused.
#   cmake -DSOURCE_DIR=<repo> -DTOOLCHAIN=<toolchain file> -DWORK_DIR=<scratch> -DGENERATOR=<g>
#         -DFIXTURE=<folder with python3.99/ and python3.99d/> [-DDEBUG_PYTHON=<python3.Xd>] -P <this>
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_helpers.cmake")
orvend_require(SOURCE_DIR TOOLCHAIN WORK_DIR GENERATOR FIXTURE)

function(configure name result output)
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}"
                          "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DORVEND_BUILD_TESTS=OFF ${ARGN}
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(${result} "${rc}" PARENT_SCOPE)
  set(${output} "${text}${err}" PARENT_SCOPE)
endfunction()

function(expect_copy dir header source)
  set(copy "${dir}/python-windows-include/${header}")
  if(IS_SYMLINK "${copy}" OR NOT EXISTS "${copy}")
    message(FATAL_ERROR "${copy} is not a file of its own")
  endif()
  file(READ "${copy}" got)
  file(READ "${source}" want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${copy} does not hold what ${source} holds")
  endif()
endfunction()

# The defaults: the release interpreter's folder.
orvend_run(release_include /usr/bin/python3 -c
           "print(__import__('sysconfig').get_paths()['include'], end='')")
configure(default rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Windows build does not configure with its defaults:\n${text}")
endif()
file(STRINGS "${WORK_DIR}/default/CMakeCache.txt" cached REGEX "^ORVEND_PYTHON_INCLUDE_DIR:")
if(NOT cached MATCHES ":PATH=(.*)$" OR NOT CMAKE_MATCH_1 STREQUAL release_include)
  message(FATAL_ERROR "headers from '${cached}', not from ${release_include}")
endif()
expect_copy("${WORK_DIR}/default" Python.h "${release_include}/Python.h")

# A folder of relative links.
configure(links rc text "-DORVEND_PYTHON_INCLUDE_DIR=${FIXTURE}/python3.99d")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Windows build does not configure with a folder of links:\n${text}")
endif()
expect_copy("${WORK_DIR}/links" Python.h "${FIXTURE}/python3.99/Python.h")
expect_copy("${WORK_DIR}/links" cpython/object.h "${FIXTURE}/python3.99/cpython/object.h")
expect_copy("${WORK_DIR}/links" pyconfig.h "${SOURCE_DIR}/cmake/toolchains/python-windows/pyconfig.h")

# A debug interpreter.
if(DEBUG_PYTHON AND EXISTS "${DEBUG_PYTHON}")
  configure(debug rc text "-DORVEND_BUILD_PYTHON=${DEBUG_PYTHON}")
  if(rc EQUAL 0 OR NOT text MATCHES "is a debug build of Python")
    message(FATAL_ERROR "the Windows build took the headers of ${DEBUG_PYTHON}:\n${text}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the Windows build's Python headers: ${release_include}, links resolved")
