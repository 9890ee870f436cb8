#!/usr/bin/env bash
# Builds the Release tree and the Debian package from it. Usage: scripts/package.sh [OUTDIR] (default build/package)
# Prints the path of the .deb on standard output.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" package
"$top/scripts/build.sh" release
"$top/packaging/make_deb.sh" "$top/build/release/cmd/linkgauge/linkgauge" \
  "$top/build/release/cmd/linkgauge-measure/linkgauge-measure" "${1:-$top/build/package}"
