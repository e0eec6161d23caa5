cmake_minimum_required(VERSION 3.25)
# Reads a built Windows plug-in's export and import tables (MinGW objdump -p). It must
#  - export NodeLoader and nothing else (by name or by ordinal);
#  - import from the renderer's library and Windows' own DLLs only: no C++ or GCC runtime
#    (libstdc++, libgcc, libwinpthread: they are linked statically) and no Python library (the
#    plug-in finds the interpreter at run time).
#   cmake -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DPLUGIN=<orvend_disp.dll> -DRENDERER=ai.dll -P <this>
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_helpers.cmake")
orvend_require(OBJDUMP PLUGIN RENDERER)

orvend_run_lines(lines "${OBJDUMP}" -p "${PLUGIN}")

# Exports: the count of the export address table, and the names listed under
# "[Ordinal/Name Pointer] Table" as "\t[   0] NodeLoader", up to the next empty line.
set(exports "")
set(export_count 0)
set(in_names OFF)
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*Export Address Table[ \t]+([0-9a-fA-F]+)$" AND export_count EQUAL 0)
    math(EXPR export_count "0x${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names AND line STREQUAL "")
    set(in_names OFF)
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT exports STREQUAL "NodeLoader" OR NOT export_count EQUAL 1)
  orvend_fail("the plug-in must export only NodeLoader; it exports ${export_count} entries, "
              "named" "${exports}")
endif()

# Windows' own DLLs, lower case.
set(system_dlls kernel32.dll user32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll
    ws2_32.dll ntdll.dll msvcrt.dll ucrtbase.dll bcrypt.dll gdi32.dll shlwapi.dll version.dll)
string(TOLOWER "${RENDERER}" renderer)
set(runtime "")
set(python "")
set(outside "")
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" name)
  if(name STREQUAL renderer OR name IN_LIST system_dlls OR name MATCHES "^api-ms-win-")
  elseif(name MATCHES "^lib(stdc\\+\\+|gcc|winpthread)")
    list(APPEND runtime "${dll}")
  elseif(name MATCHES "^python")
    list(APPEND python "${dll}")
  else()
    list(APPEND outside "${dll}")
  endif()
endforeach()
if(runtime)
  orvend_fail("the plug-in imports a C++ or GCC runtime DLL (link it statically)" "${runtime}")
endif()
if(python)
  orvend_fail("the plug-in imports a Python DLL (it must find Python at run time)" "${python}")
endif()
if(outside)
  orvend_fail("the plug-in imports DLLs that are neither the renderer's (${RENDERER}) nor "
              "Windows' own" "${outside}")
endif()
string(TOLOWER "${imports}" lower_imports)
if(NOT renderer IN_LIST lower_imports)
  orvend_fail("the plug-in does not import the renderer's library ${RENDERER}; it imports"
              "${imports}")
endif()
message(STATUS "exports: NodeLoader; imports: ${imports}")
