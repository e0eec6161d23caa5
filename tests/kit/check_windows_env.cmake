cmake_minimum_required(VERSION 3.25)
# Installs the kit into an empty folder and runs its Windows environment file in cmd under the
# emulator (wine64-run.sh), with earlier values that hold spaces and parentheses as Windows
# paths do (C:\Program Files (x86)\...): the kit's folders go in front of them, and an
# ORVEND_OUTPUT_DIR already set is kept, as is any ORVEND_PATH of the caller's; called twice,
# each folder is on its list once.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DEMULATOR=<wine64-run.sh> -P <this>
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_helpers.cmake")
orvend_require(BUILD_DIR PREFIX EMULATOR)

file(REMOVE_RECURSE "${PREFIX}")
orvend_run(ignored "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")

# Wine shows the Unix root as drive Z:.
string(REPLACE "/" "\\" root "Z:${PREFIX}")
function(run_env out)
  orvend_run(text "${CMAKE_COMMAND}" -E env ${ARGN}
                  "${EMULATOR}" cmd /c "call ${root}\\env\\orvend_disp.bat & set")
  string(REPLACE "\r" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect text line)
  string(FIND "${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected the line\n  ${line}\nin\n${text}")
  endif()
endfunction()

run_env(fresh --unset=ARNOLD_PLUGIN_PATH --unset=PYTHONPATH --unset=ORVEND_OUTPUT_DIR
        --unset=ORVEND_PATH)
expect("${fresh}" "ARNOLD_PLUGIN_PATH=${root}\\plugins")
expect("${fresh}" "PYTHONPATH=${root}\\python")
expect("${fresh}" "ORVEND_OUTPUT_DIR=${root}\\renders")
string(FIND "${fresh}" "\nORVEND_PATH=" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the environment file left ORVEND_PATH behind:\n${fresh}")
endif()

run_env(kept "ARNOLD_PLUGIN_PATH=C:\\Program Files (x86)\\r" "PYTHONPATH=C:\\a b\\(p)"
        "ORVEND_OUTPUT_DIR=D:\\out" "ORVEND_PATH=C:\\tools (x86)\\orvend")
expect("${kept}" "ARNOLD_PLUGIN_PATH=${root}\\plugins;C:\\Program Files (x86)\\r")
expect("${kept}" "PYTHONPATH=${root}\\python;C:\\a b\\(p)")
expect("${kept}" "ORVEND_OUTPUT_DIR=D:\\out")
expect("${kept}" "ORVEND_PATH=C:\\tools (x86)\\orvend")

# Called twice, and over lists that hold the kit's folders already (twice in a row, last, with
# a parenthesis in another entry): each folder once, in front, the rest kept in order.
# (execute_process itself: the values hold ";", which orvend_run's list would split.)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env
                "ARNOLD_PLUGIN_PATH=C:\\a (x86);${root}\\plugins;${root}\\plugins;D:\\b"
                "PYTHONPATH=D:\\q;${root}\\python" --unset=ORVEND_OUTPUT_DIR
                "${EMULATOR}" cmd /c
                "call ${root}\\env\\orvend_disp.bat & call ${root}\\env\\orvend_disp.bat & set"
                OUTPUT_VARIABLE twice RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmd failed (${rc}):\n${twice}")
endif()
string(REPLACE "\r" "" twice "${twice}")
expect("${twice}" "ARNOLD_PLUGIN_PATH=${root}\\plugins;C:\\a (x86);D:\\b")
expect("${twice}" "PYTHONPATH=${root}\\python;D:\\q")
string(FIND "${twice}" "\n_orvend_list=" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the environment file left _orvend_list behind:\n${twice}")
endif()
message(STATUS "env/orvend_disp.bat sets the kit's paths in front, once, keeps an output "
               "folder and the caller's ORVEND_PATH")
