#!/bin/sh
# Installs what is missing, builds in Release and writes a report page from samples/ with every lookup off.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF >/dev/null
cmake --build build --target velmorakist -- -j"$(nproc)"
mkdir -p out
./build/velmorakist samples --no-geo --no-rdns --no-dns --output out/samples-report.html
