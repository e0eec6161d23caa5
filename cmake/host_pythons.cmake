# The machine's host Pythons, as scripts/find_pythons.sh finds them (the one search, which
# scripts/test.sh's lanes use too): ORVEND_HOST_PYTHONS, one "VERSION|EXECUTABLE|LIBRARY" entry
# each, by minor version. Only where this build embeds Python.
#
# From them, unless given:
#   ORVEND_OTHER_PYTHON_LIBRARY  the library of the newest Python of another minor version than
#                                this build's (a host that loads one interpreter after another)
#   ORVEND_SAME_MINOR_PYTHON     another interpreter of this build's minor version (a lane folder
#                                that follows its interpreter)
# each empty when there is none; the tests that need one are skipped.
set(ORVEND_HOST_PYTHONS "")
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/find_pythons.sh
                OUTPUT_VARIABLE _orvend_found ERROR_QUIET RESULT_VARIABLE _orvend_result)
if(_orvend_result EQUAL 0)
  string(STRIP "${_orvend_found}" _orvend_found)
  string(REPLACE "\t" "|" _orvend_found "${_orvend_found}")
  string(REPLACE "\n" ";" ORVEND_HOST_PYTHONS "${_orvend_found}")
endif()

file(REAL_PATH "${Python3_EXECUTABLE}" _orvend_this_python)
set(_orvend_other_library "")
set(_orvend_same_minor "")
foreach(_orvend_entry IN LISTS ORVEND_HOST_PYTHONS)
  string(REPLACE "|" ";" _orvend_fields "${_orvend_entry}")
  list(GET _orvend_fields 0 _orvend_version)
  list(GET _orvend_fields 1 _orvend_executable)
  list(GET _orvend_fields 2 _orvend_library)
  string(REGEX MATCH "^3\\.([0-9]+)" _ "${_orvend_version}")
  file(REAL_PATH "${_orvend_executable}" _orvend_real)
  if(NOT CMAKE_MATCH_1 STREQUAL Python3_VERSION_MINOR)
    set(_orvend_other_library "${_orvend_library}")  # the last, the newest minor version
  elseif(NOT _orvend_real STREQUAL _orvend_this_python AND NOT _orvend_same_minor)
    set(_orvend_same_minor "${_orvend_executable}")
  endif()
endforeach()
if(NOT ORVEND_OTHER_PYTHON_LIBRARY)
  set(ORVEND_OTHER_PYTHON_LIBRARY "${_orvend_other_library}")
endif()
if(NOT ORVEND_SAME_MINOR_PYTHON)
  set(ORVEND_SAME_MINOR_PYTHON "${_orvend_same_minor}")
endif()
