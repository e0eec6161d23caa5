# The environment of an orvend_disp install, for Linux: source it before starting the host
# application (or the renderer) from bash or zsh, e.g. in a launcher script:
#   . /opt/orvend_disp/env/orvend_disp.sh && exec "$HOST_APPLICATION" "$@"
# Every path is relative to the install folder, which is found from this file's place, so the
# folder may be moved or copied to another machine as it is.
#   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.so) in front;
#   PYTHONPATH          gets the folder of the callbacks module and the set-up helper in front;
#   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
if [ -n "${BASH_SOURCE:-}" ]; then
  _orvend_env_file="${BASH_SOURCE[0]}"
elif [ -n "${ZSH_VERSION:-}" ]; then
  # shellcheck disable=SC2296
  _orvend_env_file="${(%):-%x}"
else
  _orvend_env_file="$0"
fi
ORVEND_ROOT="$(cd "$(dirname "$_orvend_env_file")/.." && pwd)"
unset _orvend_env_file
export ORVEND_ROOT
export ARNOLD_PLUGIN_PATH="$ORVEND_ROOT/plugins${ARNOLD_PLUGIN_PATH:+:$ARNOLD_PLUGIN_PATH}"
export PYTHONPATH="$ORVEND_ROOT/python${PYTHONPATH:+:$PYTHONPATH}"
export ORVEND_OUTPUT_DIR="${ORVEND_OUTPUT_DIR:-$ORVEND_ROOT/renders}"
