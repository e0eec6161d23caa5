# Debian packages the build, the tests and the demo need (tcsh and environment-modules: the
# installed-kit test sources the csh environment file and loads the modulefile; git: the format and
# tidy checks list the tree's sources with it). Sourced by the other scripts. Every program a
# script calls comes from these lists or from Debian's essential packages (bash, coreutils, grep,
# sed, dpkg).
ORVEND_PACKAGES=(
  cmake g++ clang clang-format clang-tidy make valgrind git
  python3 python3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  python3-pil python3-numpy
  tcsh environment-modules
)

# What scripts/demo.sh needs: configuring the default build (the stand-in, GoogleTest, Google
# Benchmark, CLI11, Python's headers and library) and building the plug-in and standin-render
# with it. Not the linters, valgrind, NumPy, Pillow or the shells of the installed-kit tests.
ORVEND_DEMO_PACKAGES=(
  cmake g++ make python3 python3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
)

# The Windows cross build and its test run under Wine (scripts/test.sh --windows) only: CMake,
# Python's headers, GoogleTest's sources, MinGW-w64 and wine64; unzip for the Windows archive's
# check (scripts/package.sh --windows). Not needed for anything else.
ORVEND_WINDOWS_PACKAGES=(
  cmake make python3-dev googletest
  g++-mingw-w64-x86-64-posix wine64 unzip
)

# The debug-interpreter lane (scripts/test.sh --debug-python): Debian's debug build of Python
# 3.11, /usr/bin/python3.11d, with its shared library and headers (libpython3.11-dbg).
ORVEND_DEBUG_PYTHON_PACKAGES=(python3.11-dbg libpython3.11-dbg)

# How long apt waits for another apt or dpkg process to let go of its lock, in seconds.
ORVEND_APT_LOCK_TIMEOUT="${ORVEND_APT_LOCK_TIMEOUT:-600}"

# apt-get update, waiting while another apt process holds the package lists' lock (apt's
# DPkg::Lock::Timeout covers dpkg's lock only, not that one).
orvend_apt_update() {
  local waited=0 err
  while :; do
    if err="$(DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$ORVEND_APT_LOCK_TIMEOUT" \
                update -qq 2>&1)"; then
      return 0
    fi
    case "$err" in
      *"Could not get lock"*) ;;
      *) echo "$err" >&2; return 1 ;;
    esac
    if [ "$waited" -ge "$ORVEND_APT_LOCK_TIMEOUT" ]; then
      echo "$err" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "Waiting for another apt process to let go of the package lists ..."
    sleep 5
    waited=$((waited + 5))
  done
}

# Installs what is missing of the packages named (default: ORVEND_PACKAGES) when running as
# root, waiting for the package locks while another apt or dpkg process holds them; otherwise names
# what is missing and fails.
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
    orvend_apt_update &&
      DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$ORVEND_APT_LOCK_TIMEOUT" \
        install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}
