#!/usr/bin/env bash
# build.sh DIR BUILD_TYPE [cmake options...]: installs the Debian packages that are missing
# (as root; anyone else is told which ones), then configures and builds into DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; type=$2; shift 2
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
cmake --build "$dir" --parallel "$(nproc)"
