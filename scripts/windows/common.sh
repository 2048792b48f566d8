# Sourced by deps.sh and ffmpeg.sh.

# Installs those of the named Debian packages that are missing.
install_missing() {
  local p missing=()
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ] || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}" >&2
  local SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# apt-get source needs deb-src entries: the machine's Debian entries go, as deb-src, into a
# private source list and state directory under "$1" (the build's work directory); the machine's
# apt configuration is never changed. Sets apt_opts, the options that make apt-get and apt-cache
# use it.
private_apt() {
  local work=$1 f
  mkdir -p "$work/apt/lists/partial" "$work/apt/sources.list.d" "$work/apt/archives/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types: .*/Types: deb-src/' "$f" > "$work/apt/sources.list.d/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/apt/sources.list"
  else
    : > "$work/apt/sources.list"
  fi
  apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list"
            -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
            -o "Dir::State::Lists=$work/apt/lists"
            -o "Dir::Cache::Archives=$work/apt/archives"
            -o "APT::Sandbox::User=root")
}
