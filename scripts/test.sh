#!/bin/sh
# Installs what is missing, builds everything and runs the whole test suite.
# BUILD_DIR and extra CMake arguments (e.g. -DVK_SANITIZE=ON) may be given to reuse it for other builds.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVK_BUILD_TESTS=ON -DVK_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$BUILD_DIR" -- -j"$(nproc)"
# The lookups are pointed at a closed local port so that no test can reach the outside world.
# The lookup cache goes to the build folder, never to the user's own cache.
export VELMORAKIST_GEO_HOST=127.0.0.1:9 VELMORAKIST_DNS_HOST=127.0.0.1:9 QT_QPA_PLATFORM=offscreen
export XDG_CACHE_HOME="$PWD/$BUILD_DIR/test-cache"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
