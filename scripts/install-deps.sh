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
# localedef's sources: a test makes its own German locale (decimal comma) in a temporary folder.
TEST_PKGS="$TEST_PKGS locales"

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

# PostgreSQL, ClickHouse, Dovecot, NSD and Prometheus would start system-wide services on their default ports; the
# tests run private servers of their own. For the length of the install, a policy-rc.d that answers 101 ("action
# forbidden") keeps the packages from starting anything, unless the machine already has a policy of its own.
POLICY=/usr/sbin/policy-rc.d
made_policy=""
seen=""
tidy() {
    if [ -n "$made_policy" ]; then $SUDO rm -f "$POLICY"; fi
    if [ -n "$seen" ]; then rm -rf "$seen"; fi
}
trap tidy EXIT
trap 'tidy; exit 130' INT TERM
if [ ! -e "$POLICY" ] && [ ! -L "$POLICY" ]; then
    printf '#!/bin/sh\n# Written by VelmoraKIST scripts/install-deps.sh for one install; removed after it.\nexit 101\n' |
        $SUDO tee "$POLICY" >/dev/null
    made_policy=1
    $SUDO chmod 755 "$POLICY"
fi

# What systemd runs, or would start at boot, before the install: only what the install adds is undone.
units() {  # $1: active or enabled
    if [ "$1" = active ]; then
        systemctl list-units --type=service,socket --state=active --no-legend --plain 2>/dev/null
    else
        systemctl list-unit-files --type=service,socket --state=enabled --no-legend 2>/dev/null
    fi | awk '{print $1}' | sort -u
}
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    seen=$(mktemp -d)
    units active >"$seen/active"
    units enabled >"$seen/enabled"
fi

# Should a package ever pull in Postfix, it stays unconfigured rather than asking or becoming a mail server.
if command -v debconf-set-selections >/dev/null 2>&1; then
    echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi

$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null

if [ -n "$seen" ]; then
    # An enabled unit would start at the next boot; one started despite the policy (socket activation) runs now.
    units enabled | comm -13 "$seen/enabled" - | while read -r u; do
        echo "Disabling $u (enabled by this install)"
        $SUDO systemctl disable --now --quiet "$u" || true
    done
    units active | comm -13 "$seen/active" - | while read -r u; do
        echo "Stopping $u (started by this install)"
        $SUDO systemctl stop --quiet "$u" || true
    done
fi
