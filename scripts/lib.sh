# Shared by run.sh, test.sh and bench/run: package installation and builds.
# Sourced, not run.

PICSERVER_PACKAGES=(
  libboost-dev libsoci-dev libsqlite3-dev libpq-dev postgresql
  odbc-postgresql unixodbc unixodbc-dev tdsodbc libssl-dev zlib1g-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev qt6-base-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n xvfb xauth fonts-noto-cjk libmsgpack-cxx-dev
  clang-14 clang-format libclang-rt-14-dev cmake ninja-build g++ curl python3-msgpack
  prometheus-cpp-dev libsystemd-dev pkg-config python3-prometheus-client dpkg-dev adduser
  haproxy
  libvips-dev libsodium-dev chromium chromium-driver python3-selenium python3-pil
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whichever of the given packages are missing; quiet and quick when none are.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  # Another install on the machine (a second checkout testing at once) is waited for.
  as_root apt-get -o DPkg::Lock::Timeout=600 update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
}

# dpkg itself does not wait for its lock: this waits until no install holds it.
wait_for_dpkg() {
  python3 -c 'import fcntl
for p in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"):
    with open(p, "a") as f: fcntl.lockf(f, fcntl.LOCK_EX)'
}

# build_tree DIR BUILD_TYPE [cmake options...]: configures the tree when it is new or was
# configured with other options (kept in DIR/picserver-options), then builds incrementally.
# A changed tree is configured afresh, so an option left out falls back to its default.
build_tree() {
  local dir=$1 type=$2
  shift 2
  local options="-DCMAKE_BUILD_TYPE=$type $*"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/picserver-options" 2>/dev/null)" != "$options" ]; then
    local fresh=()
    [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
    rm -f "$dir/picserver-options"
    cmake "${fresh[@]}" -S "$PICSERVER_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
    printf '%s\n' "$options" > "$dir/picserver-options"
  fi
  cmake --build "$dir" -j "$(nproc)"
}
