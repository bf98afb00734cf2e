#!/usr/bin/env bash
# Cross-builds the Windows x86-64 console executable (build-windows/bin/agent-quorvel.exe)
# and its tests with Debian's mingw-w64. Debian ships no mingw builds of OpenSSL, libcurl
# or RE2, so they are built here from Debian's own source packages and kept under
# build-windows/deps; a later run reuses them. Extra arguments go to the CMake configure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${AQ_WINDOWS_BUILD:-$root/build-windows}
deps=$out/deps
prefix=$deps/prefix
jobs=$(nproc)
triple=x86_64-w64-mingw32

# --- tools ------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev make perl cmake
  ninja-build pkg-config libboost-dev googletest debian-archive-keyring unicode-data python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Debian source packages -----------------------------------------------------
# A source list of our own under deps/, so the system's apt setup stays as it is.
fetch_sources() {
  local apt=$deps/apt
  mkdir -p "$apt/lists/partial" "$deps/src"
  cat >"$apt/src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  mkdir -p "$apt/cache/archives/partial"
  apt-get "${opts[@]}" -qq update
  (cd "$deps/src" && apt-get "${opts[@]}" -qq source --download-only "$@")
}

# The unpacked source tree of a package, fetched and extracted (patches applied) when missing.
source_tree() {
  local package=$1 dir
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "$package-[0-9]*" | sort | tail -1)
  if [ -z "$dir" ]; then
    local dsc
    dsc=$(find "$deps/src" -maxdepth 1 -name "${package}_*.dsc" | sort | tail -1)
    if [ -z "$dsc" ]; then
      fetch_sources "$package" >&2
      dsc=$(find "$deps/src" -maxdepth 1 -name "${package}_*.dsc" | sort | tail -1)
      [ -n "$dsc" ] || { echo "no Debian source package for $package" >&2; return 1; }
    fi
    (cd "$deps/src" && dpkg-source -q -x "$(basename "$dsc")") >/dev/null
    dir=$(find "$deps/src" -maxdepth 1 -type d -name "$package-[0-9]*" | sort | tail -1)
  fi
  printf '%s\n' "$dir"
}

mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$deps/build" "$deps/src"

# --- OpenSSL 3.0 ------------------------------------------------------------------
if [ ! -f "$deps/openssl.done" ]; then
  src=$(source_tree openssl) || exit 1
  echo "== OpenSSL for mingw from $(basename "$src")"
  b=$deps/build/openssl
  rm -rf "$b" && cp -r "$src" "$b"
  (cd "$b" &&
    ./Configure mingw64 no-shared no-tests no-module no-engine no-legacy \
      --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib >"$b.log" 2>&1 &&
    make -j"$jobs" build_libs >>"$b.log" 2>&1 &&
    make install_dev >>"$b.log" 2>&1) || { tail -40 "$b.log"; exit 1; }
  touch "$deps/openssl.done"
fi

# --- libcurl ----------------------------------------------------------------------
# OpenSSL for TLS (as on Linux), taking its trust anchors from the Windows
# certificate store; no other optional dependency.
if [ ! -f "$deps/curl.done" ]; then
  src=$(source_tree curl) || exit 1
  echo "== libcurl for mingw from $(basename "$src")"
  b=$deps/build/curl
  rm -rf "$b"
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DAQ_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$prefix" \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none \
    -DCURL_CA_BUNDLE=none >"$b.log" 2>&1 &&
    ninja -C "$b" install >>"$b.log" 2>&1 || { tail -40 "$b.log"; exit 1; }
  touch "$deps/curl.done"
fi

# --- RE2 --------------------------------------------------------------------------
if [ ! -f "$deps/re2.done" ]; then
  src=$(source_tree re2) || exit 1
  echo "== RE2 for mingw from $(basename "$src")"
  b=$deps/build/re2
  rm -rf "$b"
  # Debian's source leaves out the generated tables; its build makes them
  # from the system's Unicode data, and so does this one.
  (cd "$src" &&
    { [ -f re2/perl_groups.cc ] || perl re2/make_perl_groups.pl >re2/perl_groups.cc; } &&
    for t in casefold groups; do
      [ -f "re2/unicode_$t.cc" ] || python3 "re2/make_unicode_$t.py" >"re2/unicode_$t.cc"
    done)
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DAQ_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF >"$b.log" 2>&1 &&
    ninja -C "$b" install >>"$b.log" 2>&1 || { tail -40 "$b.log"; exit 1; }
  version=$(basename "$src" | sed 's/^re2-//')
  cat >"$prefix/lib/pkgconfig/re2.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: $version
Cflags: -I\${includedir}
Libs: -L\${libdir} -lre2
PC
  touch "$deps/re2.done"
fi

# Boost.Asio/Beast are header-only: the host's headers serve as they are.
[ -e "$prefix/include/boost" ] || ln -s /usr/include/boost "$prefix/include/boost"

# --- the program ------------------------------------------------------------------
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DAQ_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAQ_GTEST_SOURCE=/usr/src/googletest "$@" >/dev/null
ninja -C "$out"
