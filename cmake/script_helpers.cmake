# Helpers of the check scripts that CTest runs with `cmake -P` (tests/driver/check_plugin_*.cmake,
# tests/kit/check_*.cmake). Include with
#   include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_helpers.cmake")

# Fails unless each variable named was given (-D<name>=<value>).
function(orvend_require)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} not given")
    endif()
  endforeach()
endfunction()

# Runs a command and sets <out> to its standard output; fails, with what it printed, unless it
# exits 0. (An argument that holds ";" would be split in two on the way.)
function(orvend_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${text}${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# orvend_run, with the output as a list of lines.
function(orvend_run_lines out)
  orvend_run(text ${ARGN})
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Fails with a title and the items, one a line.
function(orvend_fail title items)
  string(REPLACE ";" "\n  " shown "${items}")
  message(FATAL_ERROR "${title}:\n  ${shown}")
endfunction()
