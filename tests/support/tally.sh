# shellcheck shell=bash
# Sourceable bash library: a test script's count of failed checks, and its skip when a tool is missing.
#
#   source "$top/tests/support/tally.sh"
#   need_tools NAME TOOL...   exit 77 (skipped), naming the first TOOL not installed
#   fail TEXT...              print "FAIL: TEXT" and count it; the script goes on
#   end_tally NAME [WHAT]     exit 1 with "NAME[: WHAT]: N failure(s)" when any check failed
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

need_tools() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$name: $tool is missing (scripts/deps.sh test installs it); skipped"
      exit 77
    fi
  done
}

end_tally() {
  if [ "$failures" -gt 0 ]; then
    echo "$1${2:+: $2}: $failures failure(s)"
    exit 1
  fi
}
