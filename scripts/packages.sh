# Debian packages the build, the tests and the demo need. Sourced by the other scripts.
ORVEND_PACKAGES=(
  cmake g++ clang clang-format clang-tidy make valgrind
  python3 python3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  python3-pil python3-numpy
)

# The Windows cross build and its test run under Wine (scripts/test.sh --windows) only: CMake,
# Python's headers, GoogleTest's sources, MinGW-w64 and wine64. Not needed for anything else.
ORVEND_WINDOWS_PACKAGES=(
  cmake make python3-dev googletest
  g++-mingw-w64-x86-64-posix wine64
)

# Installs what is missing of the packages named (default: ORVEND_PACKAGES) when running as
# root; otherwise names it and fails.
orvend_ensure_packages() {
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${ORVEND_PACKAGES[@]}")
  local missing=()
  local pkg
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "Installing missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}
