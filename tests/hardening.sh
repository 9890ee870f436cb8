#!/bin/sh
# Checks that a binary carries the release hardening: a position-independent executable, full RELRO (a GNU_RELRO
# segment and every relocation bound at start) and stack canaries (a reference to __stack_chk_fail).
# Usage: tests/hardening.sh BINARY
set -eu
bin=$1
missing=0
# check WHAT-IS-WRONG PATTERN TEXT: complains when TEXT does not match PATTERN.
check() {
  if ! printf '%s\n' "$3" | grep -Eq "$2"; then
    echo "hardening: $bin: $1" >&2
    missing=1
  fi
}
check "not a position-independent executable" 'Type:[[:space:]]+DYN' "$(readelf -hW "$bin")"
check "no GNU_RELRO segment" 'GNU_RELRO' "$(readelf -lW "$bin")"
check "relocations not bound at start (no BIND_NOW)" '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' \
  "$(readelf -dW "$bin")"
check "no stack protector (__stack_chk_fail not referenced)" '__stack_chk_fail' "$(readelf -sW --dyn-syms "$bin")"
if [ "$missing" -eq 0 ]; then echo "hardening: $bin: PIE, full RELRO, stack protector"; fi
exit "$missing"
