#!/bin/sh
# Installs the Debian 12 packages the build (and, with --test, the test suite; with --package, the .deb) needs.
# Idempotent and quiet: it only calls apt when something is missing.
set -eu

BUILD_PKGS="build-essential cmake ninja-build pkg-config libexpat1-dev zlib1g-dev libzip-dev \
libpsl-dev libtsl-ordered-map-dev libcurl4-openssl-dev nlohmann-json3-dev qt6-base-dev \
libgtest-dev libgmock-dev libbenchmark-dev libc-ares-dev libmaxminddb-dev libsqlite3-dev libgmime-3.0-dev libssl-dev \
libpq-dev fonts-noto-color-emoji"
TEST_PKGS="openssl dovecot-imapd nsd postgresql-15 clickhouse-server clickhouse-client python3 libmaxmind-db-writer-perl chromium nodejs npm clang-14 libclang-rt-14-dev xvfb xauth"
# Building the .deb (scripts/package.sh) and checking it and its desktop files.
PACKAGE_PKGS="dpkg-dev file"
TEST_PKGS="$TEST_PKGS $PACKAGE_PKGS lintian desktop-file-utils appstream bash-completion man-db"
# promtool checks the metrics file; systemd-analyze checks the daily watch's units.
TEST_PKGS="$TEST_PKGS prometheus systemd"

want="$BUILD_PKGS"
[ "${1:-}" = "--test" ] && want="$want $TEST_PKGS"
[ "${1:-}" = "--package" ] && want="$want $PACKAGE_PKGS"

missing=""
for p in $want; do
    # Node may come from elsewhere (nodesource); only ask apt for it when no node is on PATH.
    case "$p" in
        nodejs) command -v node >/dev/null 2>&1 && continue ;;
        npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
