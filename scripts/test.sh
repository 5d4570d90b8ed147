#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and UBSan, runs them all.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
build="${PLUME_TEST_BUILD_DIR:-$here/build-test}"
bash "$here/scripts/build.sh" "$build" Debug -DPLUME_SANITIZE=ON -DPLUME_BUILD_TESTS=ON
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
