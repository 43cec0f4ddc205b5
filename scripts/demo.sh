#!/bin/sh
# Installs what is missing, builds in Release and writes a report page from samples/ with the network lookups off.
# When python3 is there, geolocation answers come from a local stand-in with canned answers for the sample IPs
# (scripts/demo-geo.json), so the page names sending services without asking any outside service.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF >/dev/null
cmake --build build --target velmorakist -- -j"$(nproc)"
mkdir -p out
geo=--no-geo
if command -v python3 >/dev/null 2>&1; then
    python3 tests/enrich/fake_services.py --answers scripts/demo-geo.json >out/.demo-geo.port &
    stand_in=$!
    trap 'kill "$stand_in" 2>/dev/null || true; rm -f out/.demo-geo.port' EXIT
    for _ in $(seq 50); do
        [ -s out/.demo-geo.port ] && break
        sleep 0.2
    done
    if [ -s out/.demo-geo.port ]; then
        VELMORAKIST_GEO_HOST="127.0.0.1:$(head -n 1 out/.demo-geo.port)"
        export VELMORAKIST_GEO_HOST
        geo=
    fi
fi
./build/velmorakist samples $geo --no-cache --no-rdns --no-dns --output out/samples-report.html --json out/samples-report.json
