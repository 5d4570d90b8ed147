#!/usr/bin/env bash
# Installs what is missing (build.sh does), builds the tests with AddressSanitizer and UBSan,
# runs them all. `--release` first builds them instead as a packager does (Release, static
# libraries, no sanitizer) into build-test-release; the same tests must pass there.
# The tests run in a network namespace of their own with only the loopback up: servers and the
# daemon multicast, and nothing of a test may reach the machine's real networks. Tests that need
# a LAN make their own namespaces and veths inside it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --release ]; then
    shift
    build="${PLUME_TEST_BUILD_DIR:-$here/build-test-release}"
    bash "$here/scripts/build.sh" "$build" Release -DPLUME_SANITIZE=OFF -DPLUME_BUILD_TESTS=ON \
        -DPLUME_SHARED_LIBS=OFF
else
    build="${PLUME_TEST_BUILD_DIR:-$here/build-test}"
    bash "$here/scripts/build.sh" "$build" Debug -DPLUME_SANITIZE=ON -DPLUME_BUILD_TESTS=ON \
        -DPLUME_SHARED_LIBS=ON
fi
cd "$build"
if ! unshare -n true 2>/dev/null; then
    echo "test.sh: can't make a network namespace for the tests (unshare -n); run as root" >&2
    exit 1
fi
exec unshare -n sh -c 'ip link set lo up && exec ctest --output-on-failure --parallel "$(nproc)" "$@"' \
    ctest "$@"
