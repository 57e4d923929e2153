#!/usr/bin/env bash
# Cross-builds the Windows programs (picserverd.exe, picctl.exe and the unit tests) with
# MinGW-w64 into build-windows/. The libraries they need are built first from Debian's own
# source packages (apt-get source, through an apt configuration of this script's own that
# adds the deb-src lines of the archive this machine already uses), once: a stamp per
# library in build-windows/deps/stamps keeps them, so a second run only rebuilds the
# project. The versions are pinned below; a pinned version the archive no longer has
# stops the script with apt's message.
#   scripts/windows-build.sh [BUILD_DIR]     (default build-windows)
# PICSERVER_WINDOWS_JOBS: parallel jobs (default: the number of cores).
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$PICSERVER_ROOT"
. scripts/lib.sh

WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 nsis dpkg-dev tcl cmake ninja-build file curl unzip
                  autoconf automake libtool
                  googletest libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libmsgpack-cxx-dev libcli11-dev)
# The source packages built for Windows, pinned (source package=version).
WINDOWS_SOURCES=(
  zlib=1:1.2.13.dfsg-1
  sqlite3=3.40.1-2+deb12u2
  openssl=3.0.17-1~deb12u2
  postgresql-15=15.18-0+deb12u1
  soci=4.0.3-1
  prometheus-cpp=1.0.1-1
  libsodium=1.0.18-1+deb12u1
)

BUILD=${1:-build-windows}
case $BUILD in /*) ;; *) BUILD=$PICSERVER_ROOT/$BUILD ;; esac
DEPS=$BUILD/deps
PREFIX=$DEPS/prefix
JOBS=${PICSERVER_WINDOWS_JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$PICSERVER_ROOT/cmake/mingw-w64-x86_64.cmake

ensure_packages "${WINDOWS_PACKAGES[@]}"
mkdir -p "$DEPS/src" "$DEPS/build" "$DEPS/stamps" "$PREFIX/include" "$PREFIX/lib"

# apt of our own: the machine's deb lines as deb-src, lists and downloads in the tree.
apt_own() {
  apt-get -q -o Dir::Etc::SourceList="$DEPS/apt/sources.list" -o Dir::Etc::SourceParts="$DEPS/apt/sources.list.d" \
    -o Dir::State::Lists="$DEPS/apt/lists" -o Dir::Cache="$DEPS/apt/cache" -o APT::Sandbox::User=root "$@"
}
fetch_sources() {
  local spec missing=()
  for spec in "${WINDOWS_SOURCES[@]}"; do
    [ -f "$DEPS/stamps/source-${spec//[:~]/_}" ] || missing+=("$spec")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  rm -rf "$DEPS/apt"
  mkdir -p "$DEPS/apt/sources.list.d" "$DEPS/apt/lists/partial" "$DEPS/apt/cache/archives/partial"
  : >"$DEPS/apt/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$DEPS/apt/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" >"$DEPS/apt/sources.list.d/$(basename "$f")"
  done
  apt_own update
  for spec in "${missing[@]}"; do
    rm -rf "$DEPS/src/${spec%%=*}"-[0-9]*/
    (cd "$DEPS/src" && apt_own source --only-source "$spec")
    touch "$DEPS/stamps/source-${spec//[:~]/_}"
  done
}
# The unpacked tree of a source package: DIR/<package>-<upstream version>.
source_dir() {
  local dir
  dir=$(find "$DEPS/src" -mindepth 1 -maxdepth 1 -type d -name "$1-[0-9]*" | head -1)
  [ -n "$dir" ] || { echo "no source of $1 in $DEPS/src" >&2; exit 1; }
  echo "$dir"
}
fetch_sources

CC_W="$HOST-gcc-posix"
CXX_W="$HOST-g++-posix"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}
# build_dep NAME FUNCTION: runs FUNCTION once (a stamp keeps it), logging to deps/NAME.log.
build_dep() {
  local name=$1 fn=$2
  [ -f "$DEPS/stamps/built-$name" ] && return 0
  echo "windows deps: building $name (log: $DEPS/$name.log)"
  local start=$SECONDS
  if ! "$fn" >"$DEPS/$name.log" 2>&1; then
    tail -40 "$DEPS/$name.log"
    echo "windows deps: building $name FAILED" >&2
    exit 1
  fi
  echo "windows deps: $name built in $((SECONDS - start)) s"
  touch "$DEPS/stamps/built-$name"
}
cmake_dep() {  # cmake_dep SOURCE_DIR BUILD_NAME [options...]
  local src=$1 name=$2
  shift 2
  rm -rf "$DEPS/build/$name"
  cmake -S "$src" -B "$DEPS/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DPICSERVER_WINDOWS_DEPS="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
  cmake --build "$DEPS/build/$name" -j "$JOBS"
  cmake --install "$DEPS/build/$name"
}

# Debian's repacked zlib has no Windows makefile: its library sources compiled as they are.
build_zlib() {
  local src b f
  src=$(source_dir zlib)
  b=$DEPS/build/zlib
  rm -rf "$b" && mkdir -p "$b"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do
    ccache "$CC_W" -O2 -c "$src/$f.c" -o "$b/$f.o" &
  done
  wait
  "$HOST-ar" rcs "$PREFIX/lib/libz.a" "$b"/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$PREFIX/include/"
}

# The amalgamation (sqlite3.c) is generated by the source tree's own tools on this
# machine, then compiled for Windows with the options Debian's library has that matter here.
build_sqlite3() {
  local src b
  src=$(source_dir sqlite3)
  b=$DEPS/build/sqlite3
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$src/configure" --disable-tcl >/dev/null && make sqlite3.c sqlite3.h)
  ccache "$CC_W" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY=1 \
    -DSQLITE_SECURE_DELETE=1 -DSQLITE_ENABLE_DBSTAT_VTAB=1 -DSQLITE_MAX_DEFAULT_PAGE_SIZE=32768 \
    -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  "$HOST-ar" rcs "$PREFIX/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$src/src/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null || cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$PREFIX/include/"
}

build_openssl() {
  local src b
  src=$(source_dir openssl)
  b=$DEPS/build/openssl
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$src/Configure" mingw64 no-shared no-tests no-module no-legacy no-engine \
     --cross-compile-prefix="$HOST-" --prefix="$PREFIX" --libdir=lib \
     && make -j "$JOBS" build_libs && make install_dev)
}

# libpq only (with OpenSSL, for sslmode) and its public headers. On Windows its own
# libpq.a is the DLL's import library: the static one is made from its objects.
# libpq's own few pthread functions for Windows (over its own types) would clash with
# winpthreads', which the posix compiler links: libpq's objects call them by other names.
LIBPQ_THREAD_RENAMES=""
for f in pthread_mutex_lock pthread_mutex_unlock pthread_mutex_init pthread_getspecific pthread_setspecific \
  pthread_self; do
  LIBPQ_THREAD_RENAMES+=" --redefine-sym $f=pq_$f"
done
build_libpq() {
  local src b
  src=$(source_dir postgresql-15)
  b=$DEPS/build/libpq
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$src/configure" --host="$HOST" CC="ccache $CC_W" --prefix="$PREFIX" --without-readline --without-zlib \
     --without-icu --without-llvm --without-gssapi --without-ldap --with-ssl=openssl \
     CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" LIBS="-lws2_32 -lcrypt32" \
     && make -C src/include -j "$JOBS" && make -C src/common -j "$JOBS" && make -C src/port -j "$JOBS" \
     && make -C src/interfaces/libpq -j "$JOBS" all-static-lib \
     && rm -rf objects && mkdir objects && cp src/interfaces/libpq/*.o objects/ && rm objects/win32ver.o \
     && for o in objects/*.o; do "$HOST-objcopy" $LIBPQ_THREAD_RENAMES "$o"; done \
     && rm -f "$PREFIX/lib/libpq.a" && "$HOST-ar" rcs "$PREFIX/lib/libpq.a" objects/*.o \
     && cp src/common/libpgcommon.a src/port/libpgport.a "$PREFIX/lib/" \
     && cp "$src/src/interfaces/libpq/libpq-fe.h" "$src/src/interfaces/libpq/libpq-events.h" \
           "$src/src/include/postgres_ext.h" src/include/pg_config_ext.h "$PREFIX/include/" \
     && mkdir -p "$PREFIX/include/libpq" && cp "$src/src/include/libpq/libpq-fs.h" "$PREFIX/include/libpq/")
}

build_soci() {
  cmake_dep "$(source_dir soci)" soci -DSOCI_SHARED=OFF -DSOCI_STATIC=ON -DSOCI_TESTS=OFF -DSOCI_CXX11=ON \
    -DWITH_BOOST=OFF -DWITH_SQLITE3=ON -DWITH_ODBC=ON -DWITH_POSTGRESQL=ON \
    -DPOSTGRESQL_INCLUDE_DIR="$PREFIX/include" -DPOSTGRESQL_LIBRARY="$PREFIX/lib/libpq.a" -DWITH_MYSQL=OFF -DWITH_ORACLE=OFF \
    -DWITH_FIREBIRD=OFF -DWITH_DB2=OFF -DSOCI_EMPTY=OFF \
    -DSQLITE3_INCLUDE_DIR="$PREFIX/include" -DSQLITE3_LIBRARY="$PREFIX/lib/libsqlite3.a"
}

build_prometheus() {
  cmake_dep "$(source_dir prometheus-cpp)" prometheus-cpp -DENABLE_PULL=OFF -DENABLE_PUSH=OFF \
    -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF
}

build_libsodium() {
  local src b
  src=$(source_dir libsodium)
  b=$DEPS/build/libsodium
  rm -rf "$b" && mkdir -p "$b"
  # Debian's source is the upstream tree without its generated configure.
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi)
  (cd "$b" && "$src/configure" --host="$HOST" CC="ccache $CC_W" --prefix="$PREFIX" --disable-shared --enable-static \
     --disable-dependency-tracking && make -j "$JOBS" && make install)
}

# GoogleTest from the source Debian ships in its googletest package.
build_googletest() {
  cmake_dep /usr/src/googletest googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

# Header-only libraries: Debian's own headers, linked into the prefix one directory each
# (never /usr/include itself, which holds the build machine's C library).
link_headers() {
  local h
  for h in boost nlohmann msgpack msgpack.hpp CLI spdlog fmt; do
    ln -sfn "/usr/include/$h" "$PREFIX/include/$h"
  done
}

build_dep headers link_headers
build_dep zlib build_zlib
build_dep sqlite3 build_sqlite3
build_dep openssl build_openssl
build_dep libpq build_libpq
build_dep soci build_soci
build_dep prometheus-cpp build_prometheus
build_dep googletest build_googletest
build_dep libsodium build_libsodium

# The project itself, incrementally (configured afresh only when the tree is new).
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$PICSERVER_ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DPICSERVER_WINDOWS_DEPS="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DPICSERVER_TESTS=ON -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# The programs and the unit tests that run under Wine (scripts/windows-test.sh).
TARGETS=(picserverd picctl common_test message_test client_test platform_test catalogue_test upload_test upload_tls_test
  maintenance_test browse_test shell_test)
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"
# The zip and the NSIS installer (Debian's makensis), named picserver-VERSION-windows-x64.
(cd "$BUILD" && cpack -G ZIP >cpack-zip.log 2>&1 && cpack -G NSIS >cpack-nsis.log 2>&1) || {
  tail -20 "$BUILD"/cpack-*.log
  echo "windows packages FAILED" >&2
  exit 1
}
echo "windows packages: $(cd "$BUILD" && ls picserver-*-windows-x64.zip picserver-*-windows-x64.exe | tr '\n' ' ')"
