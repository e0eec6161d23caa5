# The environment of an orvend_disp install, for Linux: source it before starting the host
# application (or the renderer), e.g. in a launcher script:
#   . /opt/orvend_disp/env/orvend_disp.sh && exec "$HOST_APPLICATION" "$@"
# Every path is relative to the install folder, which is found from this file's place, so the
# folder may be moved or copied to another machine as it is. bash and zsh tell a sourced file
# its place; POSIX sh (dash) does not, so there name the install folder first:
#   ORVEND_ROOT=/opt/orvend_disp; . "$ORVEND_ROOT/env/orvend_disp.sh"
# It sets
#   ORVEND_ROOT         the install folder;
#   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.so) in front;
#   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front;
#   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
# csh and tcsh: env/orvend_disp.csh.
_orvend_env_file=
if [ -n "${BASH_VERSION:-}" ]; then
  _orvend_env_file="${BASH_SOURCE[0]}"
elif [ -n "${ZSH_VERSION:-}" ]; then
  # shellcheck disable=SC2296
  _orvend_env_file="${(%):-%x}"
fi
if [ -n "$_orvend_env_file" ]; then
  ORVEND_ROOT="$(cd "$(dirname "$_orvend_env_file")/.." && pwd)"
elif [ -z "${ORVEND_ROOT:-}" ] || [ ! -f "$ORVEND_ROOT/env/orvend_disp.sh" ]; then
  echo "orvend_disp.sh: this shell does not tell a sourced file where it is (POSIX sh, dash)," \
       "so the install folder is not known and nothing was set. Name it first:" \
       "ORVEND_ROOT=/path/to/orvend_disp; . \"\$ORVEND_ROOT/env/orvend_disp.sh\"" \
       "(or source this file from bash or zsh)" >&2
  unset _orvend_env_file
  return 1 2>/dev/null || exit 1
else
  ORVEND_ROOT="$(cd "$ORVEND_ROOT" && pwd)"
fi
unset _orvend_env_file
export ORVEND_ROOT
export ARNOLD_PLUGIN_PATH="$ORVEND_ROOT/plugins${ARNOLD_PLUGIN_PATH:+:$ARNOLD_PLUGIN_PATH}"
export PYTHONPATH="$ORVEND_ROOT/python${PYTHONPATH:+:$PYTHONPATH}"
export ORVEND_OUTPUT_DIR="${ORVEND_OUTPUT_DIR:-$ORVEND_ROOT/renders}"
