# Debian packages the build, the tests and the demo need. Sourced by the other scripts.
ORVEND_PACKAGES=(
  cmake g++ clang make
  python3 python3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  python3-pil python3-numpy
)

# Installs what is missing when running as root; otherwise names it and fails.
orvend_ensure_packages() {
  local missing=()
  local pkg
  for pkg in "${ORVEND_PACKAGES[@]}"; do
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
