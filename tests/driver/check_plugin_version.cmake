cmake_minimum_required(VERSION 3.25)
# Reads the version a built plug-in carries:
#  - as text, as `strings` finds it: "orvend_disp <VERSION> (renderer <RENDERER>)", once;
#  - in a Windows DLL (WINDOWS on) also the version resource: its UTF-16 strings FileVersion,
#    ProductVersion (both VERSION), ProductName (orvend_disp) and a FileDescription.
#   cmake -DPLUGIN=<plug-in> -DVERSION=<x.y.z> -DRENDERER=<renderer version> [-DWINDOWS=ON] -P <this>
foreach(var PLUGIN VERSION RENDERER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

file(STRINGS "${PLUGIN}" texts REGEX "orvend_disp [0-9]")
set(expected "orvend_disp ${VERSION} (renderer ${RENDERER})")
if(NOT texts STREQUAL expected)
  message(FATAL_ERROR "the plug-in's version text is '${texts}', expected '${expected}'")
endif()

if(WINDOWS)
  # The resource's strings are UTF-16, each key followed by its value. Only keys and values
  # are kept (other bytes read as UTF-16 give noise, list separators among it).
  file(STRINGS "${PLUGIN}" wide ENCODING UTF-16LE
       REGEX "^(VS_VERSION_INFO|FileVersion|ProductVersion|ProductName|FileDescription|orvend_disp.*|[0-9]+[.][0-9]+[.][0-9]+([+][0-9a-z.]+)?)$")
  if(NOT "VS_VERSION_INFO" IN_LIST wide)
    message(FATAL_ERROR "the DLL has no version resource (VS_VERSION_INFO)")
  endif()
  set(keys FileVersion ProductVersion ProductName FileDescription)
  set(values "${VERSION}" "${VERSION}" orvend_disp "")  # any description
  foreach(key value IN ZIP_LISTS keys values)
    list(FIND wide "${key}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the DLL's version resource has no ${key}")
    endif()
    math(EXPR at "${at} + 1")
    list(GET wide ${at} found)
    if(value AND NOT found STREQUAL value)
      message(FATAL_ERROR "the DLL's ${key} is '${found}', expected '${value}'")
    endif()
    message(STATUS "${key}: ${found}")
  endforeach()
endif()
message(STATUS "version text: ${expected}")
