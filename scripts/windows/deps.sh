#!/usr/bin/env bash
# Cross-builds the libraries Tessary links for Windows (x86_64, MinGW-w64) as static libraries,
# from Debian's own source packages at the versions this machine's -dev packages have, into
# ~/.cache/tessary-windows/<versions>. A second run with the same versions reuses that directory;
# a run that stopped half-way goes on from the library it stopped at.
# Header-only libraries (nlohmann-json, kainjow mustache, Boost) are linked in from the host.
# Prints the prefix directory as its last line.
#
# apt-get source needs deb-src entries: they go into a private source list and state directory
# under the cache, so the machine's apt configuration is never changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
cache_root=${TESSARY_WINDOWS_CACHE:-$HOME/.cache/tessary-windows}
lock=$(command -v tlock || true)  # a machine shared by several builders serialises them with tlock
[ -x "$lock" ] || lock=""  # elsewhere (CI) nothing else builds at the same time
jobs=${JOBS:-2}

# Tools: the cross compiler, Wine to run the result, what apt-get source and the builds use, and
# NSIS for the installer (package.sh).
tools=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 dpkg-dev cmake ninja-build make perl
       libboost1.81-dev nlohmann-json3-dev libkainjow-mustache-dev
       libssl-dev libcurl4-openssl-dev libpugixml-dev libutf8proc-dev libpcre2-dev
       libcmark-gfm-dev libgtest-dev zlib1g-dev libsqlite3-dev tcl8.6 nsis)
install_missing "${tools[@]}"

# Source package => the -dev package whose version is built, so Windows and Linux match. The
# cache directory is named after these host versions (and this script).
declare -A dev_of=(
  [openssl]=libssl-dev [curl]=libcurl4-openssl-dev [pugixml]=libpugixml-dev
  [utf8proc]=libutf8proc-dev [pcre2]=libpcre2-dev [cmark-gfm]=libcmark-gfm-dev
  [googletest]=libgtest-dev [zlib]=zlib1g-dev [sqlite3]=libsqlite3-dev)
order=(openssl curl pugixml utf8proc pcre2 cmark-gfm googletest zlib sqlite3)
declare -A version
# Raised whenever the way a library is built changes, so that the cache is built afresh.
recipe_revision=2
key_text="recipe=$recipe_revision"
for s in "${order[@]}"; do
  version[$s]=$(dpkg-query -W -f='${source:Version}' "${dev_of[$s]}")
  key_text+=" $s=${version[$s]}"
done
key=$(echo "$key_text" | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  echo "Windows libraries already built: $prefix" >&2
  echo "$prefix"
  exit 0
fi

work=$cache_root/work-$key
mkdir -p "$work/src" "$prefix/include" "$prefix/lib"
private_apt "$work"
apt-get "${apt_opts[@]}" update -qq >&2
# The host's version when the archive still has it, then the others newest first (a security
# update may have replaced the installed version, and a mirror may lack some files).
built=""
for s in "${order[@]}"; do
  offered=$(apt-cache "${apt_opts[@]}" showsrc "$s" | sed -n 's/^Version: //p' | sort -u)
  sorted=""
  for v in $offered; do  # insertion sort with Debian's version order, newest first
    placed=""; out=""
    for w in $sorted; do
      if [ -z "$placed" ] && dpkg --compare-versions "$v" gt "$w"; then out+="$v "; placed=1; fi
      out+="$w "
    done
    [ -n "$placed" ] || out+="$v "
    sorted=$out
  done
  got=""
  for v in ${version[$s]} $sorted; do
    grep -qxF "$v" <<<"$offered" || continue
    if (cd "$work/src" && apt-get "${apt_opts[@]}" source -qq "$s=$v" >&2); then got=$v; break; fi
  done
  [ -n "$got" ] || { echo "Cannot fetch source package $s from Debian's archive" >&2; exit 1; }
  built+="$s=$got "
done
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

host=x86_64-w64-mingw32
export TESSARY_WINDOWS_PREFIX=$prefix
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/mingw-w64.cmake"
             -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
             -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
cmake_lib() {  # NAME [cmake options…]: configure, build and install one CMake project
  local name=$1; shift
  local src; src=$(srcdir "$name")
  cmake -S "$src" -B "$work/build-$name" "${cmake_cross[@]}" "$@" >&2
  $lock cmake --build "$work/build-$name" -j"$jobs" >&2
  cmake --install "$work/build-$name" >&2
}

# OpenSSL: libcrypto and libssl only (no programs, tests, docs, engines or loadable modules).
(
  cd "$(srcdir openssl)"
  ./Configure mingw64 --prefix="$prefix" --libdir=lib no-shared no-module no-tests \
    no-engine no-dso no-legacy no-ui-console no-comp >&2
  $lock make -j"$jobs" build_libs >&2
  make install_dev >&2
)
# curl: HTTP and HTTPS through OpenSSL only; no other protocol, compression, IDN or proxy helper.
cmake_lib curl -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF -DBUILD_CURL_EXE=OFF \
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON \
  -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
cmake_lib pugixml -DPUGIXML_BUILD_TESTS=OFF
cmake_lib utf8proc -DUTF8PROC_ENABLE_TESTING=OFF
cmake_lib pcre2 -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
  -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
  -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
cmake_lib cmark-gfm -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF -DCMARK_STATIC=ON
cmake_lib googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
# zlib: its library sources compiled as they are (Debian's source has no win32/ makefile).
(
  src=$(srcdir zlib)
  mkdir -p "$work/build-zlib"
  cd "$work/build-zlib"
  files=()
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
    files+=("$src/$c.c")
  done
  $lock "$CC" -O2 -c "${files[@]}" >&2
  "$AR" rcs "$prefix/lib/libz.a" ./*.o
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
)
# SQLite: the amalgamation is generated by host tools (tclsh, lemon), then compiled for Windows
# with FTS5, which the search index uses, as Debian's build has it.
(
  src=$(srcdir sqlite3)
  mkdir -p "$work/build-sqlite3"
  cd "$work/build-sqlite3"
  CC=gcc "$src/configure" --disable-shared --disable-tcl >&2
  $lock make -j"$jobs" CC=gcc sqlite3.c >&2
  $lock "$CC" -O2 -DSQLITE_ENABLE_FTS5 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o >&2
  "$AR" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
)

# Header-only libraries: the host's own headers.
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
ln -sfn /usr/include/kainjow "$prefix/include/kainjow"
ln -sfn /usr/include/boost "$prefix/include/boost"
printf "host: %s\nbuilt: %s\n" "$key_text" "$built" > "$prefix/versions.txt"
touch "$prefix/.complete"
rm -rf "$work"
echo "Windows libraries built: $prefix" >&2
echo "$prefix"
