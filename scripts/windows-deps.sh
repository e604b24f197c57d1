#!/usr/bin/env bash
# Cross-builds the Windows x86-64 libraries (OpenSSL, libcurl, GoogleTest) and
# gathers the header-only ones into a prefix under $WINDEPS_DIR (default
# .windeps/), one folder per set of versions, so that a project rebuild finds
# them ready. The folder is keyed by the versions of the Linux packages of the
# same libraries and of the compiler; the sources are the archive's current
# ones of the same upstream series, written to PREFIX/VERSIONS. Sources are Debian's own source packages, fetched by apt through
# a private source list and state folder: the system's apt setup is untouched.
# Prints the prefix on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
WINDEPS_DIR=${WINDEPS_DIR:-$ROOT/.windeps}
HOST=x86_64-w64-mingw32

scripts/install-deps.sh --windows >&2

version_of() { dpkg-query -W -f='${Version}' "$1"; }
OPENSSL_V=$(version_of libssl-dev)
CURL_V=$(version_of libcurl4-openssl-dev)
GTEST_V=$(version_of googletest)
MINGW_V=$(version_of g++-mingw-w64-x86-64-posix)
HEADERS_V="$(version_of nlohmann-json3-dev)_$(version_of libfmt-dev)_$(version_of libcpp-httplib-dev)_$(version_of libkainjow-mustache-dev)"
# Raised whenever the way the libraries are built changes.
RECIPE=2
KEY=$(printf '%s\n' "$RECIPE" "$MINGW_V" "$OPENSSL_V" "$CURL_V" "$GTEST_V" "$HEADERS_V" |
  sha256sum | cut -c1-16)
PREFIX=$WINDEPS_DIR/$KEY
if [ -f "$PREFIX/.done" ]; then
  echo "$PREFIX"
  exit 0
fi

WORK=$WINDEPS_DIR/work-$KEY
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX/include" "$PREFIX/lib"
echo "windows dependencies: building into $PREFIX" >&2

# apt with its own source list, lists and cache; deb-src lines for the
# archives the system already uses.
APT="$WORK/apt"
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/parts" "$APT/prefs.d"
{
  for suite in bookworm bookworm-updates; do echo "deb-src http://deb.debian.org/debian $suite main"; done
  echo "deb-src http://deb.debian.org/debian-security bookworm-security main"
} >"$APT/sources.list"
apt_private() {
  apt-get -o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/parts" \
    -o Dir::Etc::PreferencesParts="$APT/prefs.d" -o Dir::State::Lists="$APT/lists" \
    -o Dir::Cache="$APT/cache" -o Dir::State::status=/var/lib/dpkg/status \
    -o Debug::NoLocking=1 "$@"
}
apt_private -q update >&2
(cd "$WORK" && apt_private -q source openssl curl cpp-httplib >&2)
ls "$WORK"/*.dsc >"$PREFIX/VERSIONS"
case "$(ls "$WORK"/openssl_*.dsc)" in */openssl_3.0.*) ;; *) echo "openssl source is not of the 3.0 series" >&2; exit 1 ;; esac
case "$(ls "$WORK"/curl_*.dsc)" in */curl_7.88.*) ;; *) echo "curl source is not of the 7.88 series" >&2; exit 1 ;; esac

export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres

# OpenSSL: static libraries only, no tests or docs.
(
  cd "$WORK"/openssl-*/
  ./Configure mingw64 no-shared no-tests --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" \
    --cross-compile-prefix= >&2
  make -j"$JOBS" build_libs >&2
  make install_dev >&2
)

# libcurl: static, on OpenSSL (see docs/windows.md), only what the program
# uses (HTTP and HTTPS).
(
  cd "$WORK"/curl-*/
  mkdir -p winbuild-out && cd winbuild-out
  cmake .. -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC -DCMAKE_RC_COMPILER=$RC \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_FIND_ROOT_PATH="$PREFIX" \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON >&2
  cmake --build . -j"$JOBS" >&2
  cmake --install . >&2
)

# GoogleTest from the sources Debian's googletest package installs.
(
  mkdir -p "$WORK/gtest" && cd "$WORK/gtest"
  cmake /usr/src/googletest -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -Dgtest_disable_pthreads=OFF >&2
  cmake --build . -j"$JOBS" >&2
  cmake --install . >&2
)

# Header-only libraries, copied so that no Linux system header is on the
# Windows include path. Debian's libcpp-httplib-dev holds the header of its
# compiled library; the source package has the whole header-only one.
cp -r /usr/include/nlohmann /usr/include/fmt /usr/include/kainjow "$PREFIX/include/"
cp "$WORK"/cpp-httplib-*/httplib.h "$PREFIX/include/"

rm -rf "$WORK"
touch "$PREFIX/.done"
echo "$PREFIX"
