#!/usr/bin/env bash
# Demo: starts quarndb-server on 127.0.0.1:57888 with the demo seed, runs quarndb-dump in a fresh
# working directory, lists the archives it wrote (and the entries of one), checks them, and stops
# the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
server=$root/${BUILD_DIR:-build}/bin/quarndb-server
dump=$root/${BUILD_DIR:-build}/bin/quarndb-dump
for b in "$server" "$dump"; do
  [[ -x "$b" ]] || { echo "missing $b: run make demo" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quarndb-demo.XXXXXX)
log=$work/server.log
"$server" --listen 127.0.0.1:57888 --http 127.0.0.1:57889 --seed "$root/server/seed/demo.json" \
  --log-level info >"$log" 2>&1 &
pid=$!
stop() {
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
}
trap stop EXIT

# Wait for the server to listen (it logs the line once bound), or fail with its log.
for _ in $(seq 1 100); do
  grep -q "listening on" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$log" || { echo "server did not start" >&2; cat "$log" >&2; exit 1; }

echo "== quarndb-server on 127.0.0.1:57888 (seed: server/seed/demo.json)"
echo "== web console: http://127.0.0.1:57889/ (while the server runs; DEMO_WAIT=1 keeps it running)"
echo "== running quarndb-dump in $work/run"
mkdir -p "$work/run"
(cd "$work/run" && "$dump")

echo "== archives in $work/run/dump"
ls -l "$work/run/dump"
echo "== unzip -l OrbMetadata.zip"
unzip -l "$work/run/dump/OrbMetadata.zip"
for z in "$work/run/dump"/*.zip; do
  unzip -tq "$z" >/dev/null || { echo "archive $z failed unzip -t" >&2; exit 1; }
done
echo "== unzip -t accepts every archive"

if [[ "${DEMO_WAIT:-}" == 1 ]]; then
  echo "== the server and its console at http://127.0.0.1:57889/ run until Ctrl-C"
  wait "$pid" || true
fi
stop
trap - EXIT
echo "== server log"
cat "$log"
