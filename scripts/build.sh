#!/usr/bin/env bash
# Configures (the first time) and builds one CMake preset into build/PRESET: scripts/build.sh [PRESET]
# (default release). Every build of the tree goes through CMakePresets.json.
set -euo pipefail
exec 1>&2
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
cd "$top"
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset" --parallel "$(nproc)"
