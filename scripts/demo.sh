#!/bin/sh
# Installs what is missing, builds in Release and writes a report page from samples/ with the network lookups off.
# When python3 is there, geolocation and reverse-DNS answers come from local stand-ins with canned answers for the
# sample IPs (scripts/demo-geo.json, scripts/demo-dns.json), so the page names sending services by their confirmed
# host names without asking any outside service.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF >/dev/null
cmake --build build --target velmorakist -- -j"$(nproc)"
mkdir -p out
geo=--no-geo
rdns=--no-rdns
if command -v python3 >/dev/null 2>&1; then
    python3 tests/enrich/fake_services.py --answers scripts/demo-geo.json >out/.demo-geo.port &
    geo_stand_in=$!
    python3 tests/enrich/fake_dns.py --zone scripts/demo-dns.json >out/.demo-dns.port &
    dns_stand_in=$!
    trap 'kill "$geo_stand_in" "$dns_stand_in" 2>/dev/null || true; rm -f out/.demo-geo.port out/.demo-dns.port out/.demo-resolv.conf' EXIT
    for _ in $(seq 50); do
        [ -s out/.demo-geo.port ] && [ -s out/.demo-dns.port ] && break
        sleep 0.2
    done
    if [ -s out/.demo-geo.port ]; then
        VELMORAKIST_GEO_HOST="127.0.0.1:$(head -n 1 out/.demo-geo.port)"
        export VELMORAKIST_GEO_HOST
        geo=
    fi
    if [ -s out/.demo-dns.port ]; then
        echo "nameserver 127.0.0.1:$(head -n 1 out/.demo-dns.port)" >out/.demo-resolv.conf
        VELMORAKIST_RESOLV_CONF="$PWD/out/.demo-resolv.conf"
        export VELMORAKIST_RESOLV_CONF
        rdns=
    fi
fi
./build/velmorakist samples $geo $rdns --no-cache --no-dns --output out/samples-report.html --json out/samples-report.json
