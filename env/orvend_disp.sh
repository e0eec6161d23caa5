# The environment of an orvend_disp kit, for Linux: source it before starting the host
# application (or the renderer), e.g. in a launcher script:
#   . /opt/orvend_disp-<version>-linux-x86_64/env/orvend_disp.sh && exec "$HOST_APPLICATION" "$@"
# The lines come from the kit's bin/orvend-env, which works out every path from its own place, so
# the kit may be moved or copied to another machine as it is (and a launcher may run
# eval "$(KIT/bin/orvend-env sh)" in place of this file). bash and zsh tell a sourced file its
# place; POSIX sh (dash) does not, so there name the kit first, and this file refuses a folder
# that does not hold this kit (this version, for this system):
#   ORVEND_ROOT=/opt/orvend_disp-<version>-linux-x86_64; . "$ORVEND_ROOT/env/orvend_disp.sh"
# It sets
#   ORVEND_ROOT         the kit's folder;
#   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.so) in front, once;
#   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front,
#                       once;
#   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
# csh and tcsh: env/orvend_disp.csh. Environment Modules: env/modulefile.
_orvend_kit='orvend_disp @ORVEND_VERSION@ @ORVEND_PACKAGE_SYSTEM@'
_orvend_env_file=
if [ -n "${BASH_VERSION:-}" ]; then
  _orvend_env_file="${BASH_SOURCE[0]}"
elif [ -n "${ZSH_VERSION:-}" ]; then
  # shellcheck disable=SC2296
  _orvend_env_file="${(%):-%x}"
fi
_orvend_root=
if [ -n "$_orvend_env_file" ]; then
  _orvend_root="$(cd "$(dirname "$_orvend_env_file")/.." && pwd -P)"
elif [ -z "${ORVEND_ROOT:-}" ]; then
  echo "orvend_disp.sh: this shell does not tell a sourced file where it is (POSIX sh, dash)," \
       "so the kit's folder is not known and nothing was set. Name it first:" \
       "ORVEND_ROOT=/path/to/the/kit; . \"\$ORVEND_ROOT/env/orvend_disp.sh\"" \
       "(or use eval \"\$(/path/to/the/kit/bin/orvend-env sh)\")" >&2
elif ! grep -qxF "_orvend_kit='$_orvend_kit'" "$ORVEND_ROOT/env/orvend_disp.sh" 2>/dev/null ||
     [ ! -x "$ORVEND_ROOT/bin/orvend-env" ]; then
  echo "orvend_disp.sh: ORVEND_ROOT ($ORVEND_ROOT) does not hold this kit ($_orvend_kit)," \
       "and nothing was set: set ORVEND_ROOT to the folder of the kit this file belongs to" \
       "(or use eval \"\$(/path/to/the/kit/bin/orvend-env sh)\")" >&2
else
  _orvend_root="$(cd "$ORVEND_ROOT" && pwd -P)"
fi
unset _orvend_env_file _orvend_kit
if [ -n "$_orvend_root" ] && _orvend_lines="$("$_orvend_root/bin/orvend-env" sh)"; then
  unset _orvend_root
  eval "$_orvend_lines"
  unset _orvend_lines
else
  unset _orvend_root _orvend_lines
  # Status 1: `return` when sourced, `exit` when run (a redirection on `return` itself would
  # lose dash's buffered message above).
  if (return 0 2>/dev/null); then return 1; else exit 1; fi
fi
