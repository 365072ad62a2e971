#!/usr/bin/env bash
# Runs check.js against a fresh quarndb-server on an ephemeral port.
# Usage: run.sh SERVER_BINARY NODE_PREFIX PROTO_FILE
# Exits 77 (skipped) when Node.js or the packages of package-lock.json are not installed.
set -uo pipefail
server=$1 prefix=$2 proto=$3
here=$(cd "$(dirname "$0")" && pwd)

command -v node >/dev/null || { echo "node not installed: skipping"; exit 77; }
# The packages are installed by `make deps` (scripts/deps.sh) from package-lock.json; nothing is
# downloaded here.
if [[ ! -d "$prefix/node_modules/@grpc/grpc-js" || ! -d "$prefix/node_modules/@grpc/proto-loader" ]]; then
  echo "Node packages not installed in $prefix (run make deps): skipping"
  exit 77
fi
if ! cmp -s "$here/package-lock.json" "$prefix/package-lock.json"; then
  echo "Node packages in $prefix differ from tests/node/package-lock.json (run make deps): skipping"
  exit 77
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
