#!/usr/bin/env bash
# Runs check.js against a fresh quarndb-server on an ephemeral port.
# Usage: run.sh SERVER_BINARY NODE_PREFIX PROTO_FILE
# Exits 77 (skipped) when Node.js is missing or its packages cannot be installed.
set -uo pipefail
server=$1 prefix=$2 proto=$3
here=$(cd "$(dirname "$0")" && pwd)

command -v node >/dev/null || { echo "node not installed: skipping"; exit 77; }
if [[ ! -d "$prefix/node_modules/@grpc/grpc-js" || ! -d "$prefix/node_modules/@grpc/proto-loader" ]]; then
  command -v npm >/dev/null || { echo "npm not installed: skipping"; exit 77; }
  mkdir -p "$prefix"
  if ! timeout 300 npm install --prefix "$prefix" --no-audit --no-fund --silent \
      @grpc/grpc-js @grpc/proto-loader; then
    echo "npm install failed (registry unreachable?): skipping"
    exit 77
  fi
fi

log=$(mktemp)
"$server" --listen 127.0.0.1:0 --log-level info >"$log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on .*(port \([0-9]*\),.*/\1/p' "$log")
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "server did not start"; cat "$log"; exit 1; }

NODE_PATH="$prefix/node_modules" node "$here/check.js" "127.0.0.1:$port" "$proto"
