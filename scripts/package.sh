#!/bin/sh
# Builds the Debian package velmorakist_VERSION-1_ARCH.deb in its own lean Release tree (no tests,
# no benchmarks) installed under /usr, and prints its path. BUILD_DIR overrides the tree.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package
BUILD_DIR="${BUILD_DIR:-build-package}"
# Debian's hardening flags (stack protector, fortified libc calls, read-only relocations bound at start).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF -DVK_BUILD_FUZZ=OFF -DVK_SANITIZE=OFF >/dev/null
cmake --build "$BUILD_DIR" -- -j"$(nproc)"
rm -f "$BUILD_DIR"/velmorakist_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls "$(pwd)/$BUILD_DIR"/velmorakist_*.deb
