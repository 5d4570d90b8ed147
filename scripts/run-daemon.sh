#!/usr/bin/env bash
# Installs what is missing, builds a Release daemon and runs it in the foreground (console mode).
# It builds into a folder of its own: a root build must not take over the folder the desktop
# manager's route (build-release) builds in as its user.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" "$here/build-daemon" Release -DPLUME_BUILD_TESTS=OFF
exec "$here/build-daemon/PlumeDaemon" -exec "$@"
