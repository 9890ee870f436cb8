#!/usr/bin/env bash
# Formats every C and C++ file under version control with the pinned clang-format: scripts/format.sh [--check]
# With --check nothing is changed; the files clang-format would change are listed and the exit status is 1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tool=clang-format-14  # pinned: another major version formats some constructs differently
command -v "$tool" >/dev/null || { echo "format: $tool is missing (scripts/deps.sh test installs it)" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    "$tool" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  "$tool" -i "${files[@]}"
fi
