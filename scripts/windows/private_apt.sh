# Sourced by deps.sh and ffmpeg.sh: apt-get source needs deb-src entries, so the machine's Debian
# entries go, as deb-src, into a private source list and state directory under "$1" (the build's
# work directory); the machine's apt configuration is never changed. Sets apt_opts, the options
# that make apt-get and apt-cache use it.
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
