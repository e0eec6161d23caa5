# The plug-in's layers, read from the one layer map, docs/layers.md: its table's rows, from the
# bottom layer up, give each layer's folder (the layer's name), the layers it uses ("Python" for
# <Python.h>) and its public headers. For each layer this makes orvend_<layer>_headers, an
# interface target whose include tree (symbolic links into the sources, in <build>/layers/<layer>)
# holds the layer's own headers and the public headers of the layers it uses, and nothing else:
# an include outside the map is a compile error.
#
# Sets ORVEND_LAYERS (bottom up) and, for each layer, ORVEND_LAYER_<layer>_USES,
# ORVEND_LAYER_<layer>_PUBLIC and ORVEND_LAYER_<layer>_PYTHON (whether it sees <Python.h>).

set(ORVEND_LAYER_MAP ${PROJECT_SOURCE_DIR}/docs/layers.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVEND_LAYER_MAP})

function(orvend_read_layer_map)
  file(STRINGS ${ORVEND_LAYER_MAP} rows REGEX "^\\|[ ]*[a-z_]+[ ]*\\|")
  set(layers "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^\\|[ ]*([a-z_]+)[ ]*\\|([^|]*)\\|([^|]*)\\|")
      continue()
    endif()
    set(layer ${CMAKE_MATCH_1})
    if(layer STREQUAL "layer")  # the heading
      continue()
    endif()
    separate_arguments(uses UNIX_COMMAND "${CMAKE_MATCH_2}")
    separate_arguments(public UNIX_COMMAND "${CMAKE_MATCH_3}")
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${layer})
      message(FATAL_ERROR "${ORVEND_LAYER_MAP}: layer ${layer} has no folder ${layer}/")
    endif()
    set(python FALSE)
    set(below "")
    foreach(used IN LISTS uses)
      if(used STREQUAL "Python")
        set(python TRUE)
      elseif(NOT used IN_LIST layers)
        message(FATAL_ERROR "${ORVEND_LAYER_MAP}: layer ${layer} uses ${used}, which is not a "
                            "layer below it")
      else()
        list(APPEND below ${used})
      endif()
    endforeach()
    foreach(header IN LISTS public)
      if(NOT header MATCHES "^${layer}/" OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "${ORVEND_LAYER_MAP}: ${header} is not a header of ${layer}/")
      endif()
    endforeach()
    list(APPEND layers ${layer})
    set(ORVEND_LAYER_${layer}_USES ${below} PARENT_SCOPE)
    set(ORVEND_LAYER_${layer}_PUBLIC ${public} PARENT_SCOPE)
    set(ORVEND_LAYER_${layer}_PYTHON ${python} PARENT_SCOPE)
    # Within this function, for the rows above.
    set(ORVEND_LAYER_${layer}_PUBLIC ${public})
  endforeach()
  if(NOT layers)
    message(FATAL_ERROR "${ORVEND_LAYER_MAP}: no layer found in its table")
  endif()
  set(ORVEND_LAYERS ${layers} PARENT_SCOPE)
endfunction()

orvend_read_layer_map()

set(ORVEND_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)
file(REMOVE_RECURSE ${ORVEND_LAYERS_DIR})
foreach(layer IN LISTS ORVEND_LAYERS)
  file(GLOB own CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${layer}/*.h ${PROJECT_SOURCE_DIR}/${layer}/*.inc)
  set(seen ${own})
  foreach(used IN LISTS ORVEND_LAYER_${layer}_USES)
    list(APPEND seen ${ORVEND_LAYER_${used}_PUBLIC})
  endforeach()
  set(root ${ORVEND_LAYERS_DIR}/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(header IN LISTS seen)
    get_filename_component(folder ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC COPY_ON_ERROR)
  endforeach()
  add_library(orvend_${layer}_headers INTERFACE)
  target_include_directories(orvend_${layer}_headers INTERFACE ${root})
  if(ORVEND_LAYER_${layer}_PYTHON)
    target_include_directories(orvend_${layer}_headers SYSTEM INTERFACE ${Python3_INCLUDE_DIRS})
  endif()
endforeach()
