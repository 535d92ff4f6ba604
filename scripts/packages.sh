# Shell functions for the scripts that install Debian packages; sourced
# (". scripts/packages.sh"), not run.
#
#   as_root COMMAND...         runs COMMAND as root (through sudo unless root)
#   install_packages PKG...    installs those of the packages that are not
#                              installed, after an apt-get update; does
#                              nothing (and needs no root) when all are

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "$(basename "$0"): missing packages ${missing[*]}, and no apt-get to install them" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}
