# The environment of an orvend_disp install, for Linux, from csh or tcsh. These shells do not
# tell a sourced file where it is, so name the install folder first:
#   setenv ORVEND_ROOT /opt/orvend_disp
#   source $ORVEND_ROOT/env/orvend_disp.csh
# (typed at an interactive tcsh prompt, `source /opt/orvend_disp/env/orvend_disp.csh` alone
# finds it from the command line). It sets, as env/orvend_disp.sh does:
#   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.so) in front;
#   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front;
#   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
set _orvend_called = ($_)
if ( $#_orvend_called >= 2 ) then
  if ( "$_orvend_called[2]:t" == "orvend_disp.csh" && -f "$_orvend_called[2]" ) then
    setenv ORVEND_ROOT "`cd $_orvend_called[2]:h:q/.. && pwd`"
  endif
endif
unset _orvend_called
if ( ! $?ORVEND_ROOT ) then
  echo "orvend_disp.csh: the install folder is not known, and nothing was set: setenv ORVEND_ROOT /path/to/orvend_disp first"
  goto _orvend_done
endif
if ( ! -f "$ORVEND_ROOT/env/orvend_disp.csh" ) then
  echo "orvend_disp.csh: ORVEND_ROOT ($ORVEND_ROOT) is not an orvend_disp install folder, and nothing was set"
  goto _orvend_done
endif
if ( $?ARNOLD_PLUGIN_PATH ) then
  if ( "$ARNOLD_PLUGIN_PATH" != "" ) then
    setenv ARNOLD_PLUGIN_PATH "${ORVEND_ROOT}/plugins:${ARNOLD_PLUGIN_PATH}"
  else
    setenv ARNOLD_PLUGIN_PATH "${ORVEND_ROOT}/plugins"
  endif
else
  setenv ARNOLD_PLUGIN_PATH "${ORVEND_ROOT}/plugins"
endif
if ( $?PYTHONPATH ) then
  if ( "$PYTHONPATH" != "" ) then
    setenv PYTHONPATH "${ORVEND_ROOT}/python:${PYTHONPATH}"
  else
    setenv PYTHONPATH "${ORVEND_ROOT}/python"
  endif
else
  setenv PYTHONPATH "${ORVEND_ROOT}/python"
endif
if ( ! $?ORVEND_OUTPUT_DIR ) then
  setenv ORVEND_OUTPUT_DIR "${ORVEND_ROOT}/renders"
endif
_orvend_done:
