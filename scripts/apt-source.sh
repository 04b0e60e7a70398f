# Sourced by the scripts that fetch Debian source packages (fetch-lwip.sh, setup-windows.sh).
# apt runs with a private configuration: deb-src twins of every deb entry the system has,
# one-line and deb822 forms alike, with the package lists and the downloads under a folder of
# the caller's, so the system's own lists stay as they were.

# Sets apt_opts (the options to give apt-get) for <apt dir>, writes the deb-src entries and
# fetches the lists; fails when the archive cannot be reached.
apt_source_config() { # <apt dir>
  local dir=$1 f
  apt_opts=(
    -o "Dir::Etc::SourceList=$dir/sources.list"
    -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir"
    -o "Dir::Cache::archives=$dir/archives"
    -o "APT::Sandbox::User=$(id -un)"
    -o "Debug::NoLocking=1"
  )
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/sources.list.d"
  : >"$dir/sources.list"
  rm -f "$dir/sources.list.d/"*
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$dir/sources.list.d/$(basename "$f")"
  done
  apt-get "${apt_opts[@]}" -qq update
}
