#!/usr/bin/env bash
# Installs what is missing, builds a Release daemon and runs it in the foreground (console mode).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
bash "$here/scripts/build.sh" "$here/build-release" Release -DPLUME_BUILD_TESTS=OFF
exec "$here/build-release/PlumeDaemon" -exec "$@"
