# The kit's version (ORVEND_VERSION, cmake/version.cmake) in the plug-in: as text in the library
# (plugin/version.cpp), and on Windows as the DLL's version resource (plugin/version.rc.in),
# compiled by the resource compiler (MinGW's windres in the cross build, rc under MSVC).
set_source_files_properties(plugin/version.cpp PROPERTIES
  COMPILE_DEFINITIONS "ORVEND_VERSION=\"${ORVEND_VERSION}\"")

# The renderer version the plug-in is built against, for the resource's description: AI_VERSION
# where a header of the renderer's include folder defines it as one string.
set(ORVEND_RENDERER_VERSION "")
if(ARNOLD_ROOT)
  set(_orvend_ai_headers "${ARNOLD_INCLUDE_DIR}/ai_version.h" "${ARNOLD_INCLUDE_DIR}/ai.h")
else()
  set(_orvend_ai_headers "${PROJECT_SOURCE_DIR}/standin/include/ai.h")
endif()
foreach(_orvend_header IN LISTS _orvend_ai_headers)
  if(EXISTS "${_orvend_header}" AND NOT ORVEND_RENDERER_VERSION)
    file(STRINGS "${_orvend_header}" _orvend_define REGEX "^#define AI_VERSION \"[^\"]+\"")
    if(_orvend_define MATCHES "\"([^\"]+)\"")
      set(ORVEND_RENDERER_VERSION "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()

if(WIN32)
  enable_language(RC)
  if(ORVEND_RENDERER_VERSION)
    set(ORVEND_RC_DESCRIPTION
        "orvend_disp: styleTransfer output driver for renderer ${ORVEND_RENDERER_VERSION}")
  else()
    set(ORVEND_RC_DESCRIPTION "orvend_disp: styleTransfer output driver")
  endif()
  configure_file(plugin/version.rc.in "${CMAKE_BINARY_DIR}/generated/orvend_disp_version.rc"
                 @ONLY)
  target_sources(orvend_disp PRIVATE "${CMAKE_BINARY_DIR}/generated/orvend_disp_version.rc")
endif()
