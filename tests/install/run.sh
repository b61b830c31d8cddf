#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what is there, and builds
# the consumer against it twice: through find_package(kelpo) and through
# pkg-config. Usage: run.sh BUILD_DIR [FLAGS] (FLAGS for compiling and
# linking the consumer, the sanitizers of a sanitized build).
set -euo pipefail
build=$1
flags=${2:-}
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
fail() { echo "install test: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kelposh lib/libkelpo.a include/kelpo/kelpo.h \
         include/kelpo/inflate.h include/kelpo/deflate.h \
         share/man/man1/kelposh.1 lib/cmake/kelpo/kelpoConfig.cmake \
         lib/pkgconfig/kelpo.pc; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
private="$(find "$prefix" -name 'kelpo_*.h')"
[ -z "$private" ] || fail "private headers installed: $private"
# Each public header compiles on its own with only the installed tree on
# the include path: none of them needs a header that is not installed.
for h in "$prefix"/include/kelpo/*.h; do
  echo "#include <kelpo/$(basename "$h")>" |
    c++ -std=c++17 -I"$prefix/include" -fsyntax-only -x c++ - ||
    fail "$(basename "$h") does not compile on its own"
done
"$prefix/bin/kelposh" --version | grep -Eqx 'kelposh [0-9]+\.[0-9]+\.[0-9]+' ||
  fail "installed kelposh gives no version"

cmake -S "$src" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer" "$tmp/cmake.img" || fail "find_package consumer failed"

if ! command -v pkg-config >/dev/null; then
  echo "install test: pkg-config missing, its half skipped"
  exit 0
fi
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags $(pkg-config --cflags kelpo) "$src/consumer.cc" \
  -o "$tmp/pc_consumer" $(pkg-config --libs kelpo)
"$tmp/pc_consumer" "$tmp/pc.img" || fail "pkg-config consumer failed"
