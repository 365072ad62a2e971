#!/usr/bin/env bash
# Runs every benchmark binary built under build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build/bench/*; do
  [[ -x "$b" && -f "$b" ]] || continue
  echo "== $b"
  "$b"
done
