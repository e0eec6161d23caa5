cmake_minimum_required(VERSION 3.25)
# Reads a built plug-in's dynamic section and symbol tables. It must
#  - export NodeLoader and nothing else;
#  - depend on no Python library (it finds the interpreter at run time);
#  - import no Python function (the same reason), and nothing else but the renderer's Ai*
#    functions and the C and C++ runtimes (symbols versioned by glibc, libstdc++ or libgcc,
#    weak references). In a sanitizer build (SANITIZED on) the sanitizer's run-time provides
#    unversioned replacements of runtime functions, so unversioned names pass there.
#   cmake -DNM=<nm> -DREADELF=<readelf> -DPLUGIN=<orvend_disp.so> [-DSANITIZED=ON] -P <this>
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_helpers.cmake")
orvend_require(NM READELF PLUGIN)

# "<address> <type> <name>[@version]" or "<type> <name>[@version]"
orvend_run_lines(lines "${NM}" -D --defined-only "${PLUGIN}")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "([^ \t]+)$")
    string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_1}")
    list(APPEND exports "${name}")
  endif()
endforeach()
if(NOT exports STREQUAL "NodeLoader")
  orvend_fail("the plug-in must export only NodeLoader; it exports" "${exports}")
endif()

orvend_run_lines(lines "${READELF}" -d "${PLUGIN}")
set(needed "")
foreach(line IN LISTS lines)
  if(line MATCHES "\\(NEEDED\\).*\\[(.*)\\]")
    list(APPEND needed "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(FILTER needed INCLUDE REGEX "python")
if(needed)
  orvend_fail("the plug-in depends on a Python library" "${needed}")
endif()

orvend_run_lines(lines "${NM}" -D --undefined-only "${PLUGIN}")
set(python "")
set(outside "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[ \t]*([A-Za-z]) ([^ \t]+)$")
    continue()
  endif()
  set(kind "${CMAKE_MATCH_1}")
  set(symbol "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "@.*$" "" name "${symbol}")
  if(name MATCHES "^_*Py")
    list(APPEND python "${symbol}")
  elseif(name MATCHES "^Ai[A-Z]" OR kind STREQUAL "w"
         OR symbol MATCHES "@(GLIBC|GLIBCXX|CXXABI|GCC)_"
         OR (SANITIZED AND NOT symbol MATCHES "@"))
  else()
    list(APPEND outside "${symbol}")
  endif()
endforeach()
if(python)
  orvend_fail("the plug-in imports Python functions (it must find them at run time)" "${python}")
endif()
if(outside)
  orvend_fail("the plug-in imports symbols from neither the renderer nor the C/C++ runtime"
              "${outside}")
endif()
message(STATUS "exports: NodeLoader; needs: no Python library; imports: Ai* and the C/C++ runtime")
