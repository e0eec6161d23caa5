# The kit's version, before project(): ORVEND_VERSION_BASE is the release this tree works
# towards, and ORVEND_VERSION what the build calls itself, from git:
#   on a release tag vX.Y.Z             X.Y.Z                 (the plain version)
#   N commits after the last such tag   X.Y.Z+N.gHASH         (e.g. 0.2.0+14.g9ad70b9)
#   no release tag in the clone         BASE+N.gHASH, N counted from the commit that set the
#                                       line below (a CI clone may fetch no tags)
#   the commit of that line missing     BASE+gHASH            (a shallow clone)
#   no git, or not a clone              BASE
# -DORVEND_VERSION=TEXT on the command line takes its place (e.g. for a build from an
# exported source tree). ORVEND_VERSION_DISTANCE is N (0 otherwise), for the Windows version
# resource's fourth number. The version is worked out when CMake configures; a new commit or tag
# configures afresh at the next build.
set(ORVEND_VERSION_BASE 0.2.0)

set(ORVEND_VERSION_DISTANCE 0)
if(DEFINED ORVEND_VERSION AND NOT ORVEND_VERSION STREQUAL "")
  # It names files (the archives): letters, digits and . + - only.
  if(NOT ORVEND_VERSION MATCHES "^[0-9][0-9A-Za-z.+-]*$")
    message(FATAL_ERROR "ORVEND_VERSION '${ORVEND_VERSION}': a version starts with a digit and "
                        "holds letters, digits and . + - only")
  endif()
  if(ORVEND_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\+([0-9]+)\\.")
    set(ORVEND_VERSION_DISTANCE "${CMAKE_MATCH_1}")
  endif()
  message(STATUS "orvend_disp version ${ORVEND_VERSION}")
  return()
endif()

set(ORVEND_VERSION "${ORVEND_VERSION_BASE}")
find_program(ORVEND_GIT git)
mark_as_advanced(ORVEND_GIT)

# The output of a git command in the source tree; empty when it fails.
function(_orvend_git out)
  execute_process(COMMAND "${ORVEND_GIT}" ${ARGN} WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/.."
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Configure afresh when this git file changes (given as git names it, e.g. HEAD).
function(_orvend_watch name)
  _orvend_git(path rev-parse --git-path "${name}")
  if(path AND NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_CURRENT_LIST_DIR}/../${path}")
  endif()
  if(path AND EXISTS "${path}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endif()
endfunction()

set(_orvend_hash "")
if(ORVEND_GIT)
  _orvend_git(_orvend_hash rev-parse --short=7 HEAD)
endif()
if(_orvend_hash)
  _orvend_git(_orvend_described describe --tags --long --abbrev=7 --match "v[0-9]*" HEAD)
  if(_orvend_described MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g([0-9a-f]+)$")
    set(ORVEND_VERSION_DISTANCE "${CMAKE_MATCH_2}")
    if(ORVEND_VERSION_DISTANCE EQUAL 0)
      set(ORVEND_VERSION "${CMAKE_MATCH_1}")
    else()
      set(ORVEND_VERSION "${CMAKE_MATCH_1}+${ORVEND_VERSION_DISTANCE}.g${CMAKE_MATCH_3}")
    endif()
  else()
    _orvend_git(_orvend_since log -1 --format=%H
                "-Sset(ORVEND_VERSION_BASE ${ORVEND_VERSION_BASE})" HEAD -- cmake/version.cmake)
    if(_orvend_since)
      _orvend_git(ORVEND_VERSION_DISTANCE rev-list --count "${_orvend_since}..HEAD")
      set(ORVEND_VERSION "${ORVEND_VERSION_BASE}+${ORVEND_VERSION_DISTANCE}.g${_orvend_hash}")
    else()
      set(ORVEND_VERSION "${ORVEND_VERSION_BASE}+g${_orvend_hash}")
    endif()
  endif()
  _orvend_watch(HEAD)
  _orvend_watch(packed-refs)
  _orvend_watch(refs/tags)
  _orvend_git(_orvend_branch symbolic-ref -q HEAD)
  if(_orvend_branch)
    _orvend_watch("${_orvend_branch}")
  endif()
endif()
if(ORVEND_VERSION_DISTANCE GREATER 65535)
  set(ORVEND_VERSION_DISTANCE 65535)  # the most a version resource's number holds
endif()
message(STATUS "orvend_disp version ${ORVEND_VERSION}")
