#!/usr/bin/env bash
# Browser tests of the report page: ./run.sh /path/to/velmorakist
# Installs the locked npm packages when they are missing or older than the lock file, then runs
# every *.test.js with Node's own test runner against Debian's Chromium.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 VELMORAKIST_BINARY" >&2
    exit 2
fi
binary="$(realpath "$1")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

# The locked playwright-core must accept Debian 12's own Node.js 18; say which one ran, so a failure on
# another machine can be told apart from one caused by a different Node.
echo "Node.js $(node --version) ($(command -v node))"

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi

VK_BINARY="$binary" exec node --test --test-reporter=spec ./*.test.js
