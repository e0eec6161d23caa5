# The environment of an orvend_disp kit, for Linux, from csh or tcsh. These shells do not tell
# a sourced file where it is, so name the kit's folder first:
#   setenv ORVEND_ROOT /opt/orvend_disp-<version>-linux-x86_64
#   source $ORVEND_ROOT/env/orvend_disp.csh
# (typed at an interactive tcsh prompt, `source /opt/.../env/orvend_disp.csh` alone finds it
# from the command line), or, with no ORVEND_ROOT to set first:
#   eval "`/opt/orvend_disp-<version>-linux-x86_64/bin/orvend-env csh`"
# A folder that does not hold this kit (this version, for this system) is refused: nothing is
# set and the status is 1. It sets, as env/orvend_disp.sh does (both take the lines from the
# kit's bin/orvend-env):
#   ORVEND_ROOT         the kit's folder;
#   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.so) in front, once;
#   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front,
#                       once;
#   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
set _orvend_status = 1
set _orvend_kit = 'orvend_disp @ORVEND_VERSION@ @ORVEND_PACKAGE_SYSTEM@'
set _orvend_root = ""
set _orvend_called = ($_)
if ( $#_orvend_called >= 2 ) then
  if ( "$_orvend_called[2]:t" == "orvend_disp.csh" && -f "$_orvend_called[2]" ) then
    set _orvend_root = "`cd $_orvend_called[2]:h:q/.. && pwd -P`"
  endif
endif
unset _orvend_called
if ( "$_orvend_root" == "" && $?ORVEND_ROOT ) then
  grep -qxF "_orvend_kit='$_orvend_kit'" "$ORVEND_ROOT/env/orvend_disp.sh" >& /dev/null
  if ( $status == 0 && -x "$ORVEND_ROOT/bin/orvend-env" ) then
    set _orvend_root = "`cd $ORVEND_ROOT:q && pwd -P`"
  else
    echo "orvend_disp.csh: ORVEND_ROOT ($ORVEND_ROOT) does not hold this kit ($_orvend_kit), and nothing was set: set ORVEND_ROOT to the folder of the kit this file belongs to" > /dev/stderr
    goto _orvend_end
  endif
endif
if ( "$_orvend_root" == "" ) then
  echo "orvend_disp.csh: the kit's folder is not known, and nothing was set: setenv ORVEND_ROOT /path/to/the/kit first" > /dev/stderr
  goto _orvend_end
endif
set _orvend_lines = "`$_orvend_root:q/bin/orvend-env csh`"
if ( "$_orvend_lines" == "" ) goto _orvend_end
eval "$_orvend_lines"
set _orvend_status = 0
_orvend_end:
unset _orvend_kit _orvend_root _orvend_lines
# The status of the file is that of its last command.
( exit $_orvend_status )
