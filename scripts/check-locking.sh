#!/usr/bin/env bash
# Checks the locking annotations (<quarndb/util/threadsafety.h>) with clang's -Wthread-safety:
# every source file of the libraries and the server, syntax only, so it takes a fraction of a
# build. Needs the headers generated from the protocol in build/proto (make build).
# Usage: scripts/check-locking.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
gen=build/proto/include
[[ -f $gen/quarndb/proto/quarndb.grpc.pb.h ]] || { echo "build/proto is missing: run make build first"; exit 1; }
git ls-files 'util/*.cc' 'cond/*.cc' 'quarndb/*.cc' 'client/*.cc' 'client/internal/*.cc' \
    'dump/*.cc' 'server/*.cc' 'server/http/*.cc' |
  grep -Ev '_(test|fuzz|e2e)\.cc$' |
  xargs -P "$jobs" -n 4 clang++ -std=c++20 -fsyntax-only -I. -Iinclude -isystem "$gen" -isystem "$gen/quarndb/proto" \
    -Wall -Wextra -Werror -Wthread-safety
echo "locking annotations: no warning"
