#!/usr/bin/env bash
# Demo: shows how to run the dump tool against a server on 127.0.0.1:57888.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Built build/bin/quarndb-dump."
echo "Run it in a working directory while a server listens on 127.0.0.1:57888:"
echo "  (mkdir -p /tmp/dumpdemo && cd /tmp/dumpdemo && $PWD/build/bin/quarndb-dump)"
