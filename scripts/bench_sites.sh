#!/usr/bin/env bash
# Dump of many virtual sites: a seed with SITES (default 1000) virtual sites, each a small
# database (DOCS documents, default 10, in one collection), served by quarndb-server on
# 127.0.0.1:57888 and backed up by quarndb-dump. Prints the dump's wall time, its peak resident
# memory (/usr/bin/time -v) and the cost per site. Env: SITES, DOCS, BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/${BUILD_DIR:-build}/bin
sites=${SITES:-1000}
docs=${DOCS:-10}
for b in "$bin/quarndb-server" "$bin/quarndb-dump"; do
  [[ -x "$b" ]] || { echo "missing $b: run make build" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d /tmp/quarndb-sites.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run"
python3 - "$work/seed.json" "$sites" "$docs" <<'PY'
import json, sys
path, sites, docs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seed = {"OrbMetadata": {"VirtualSites": []}, "OrbSync": {"Sync": [{"_id": "s0", "v": 1}]}}
for i in range(sites):
    sid = f"site{i:05d}"
    seed["OrbMetadata"]["VirtualSites"].append({
        "_id": sid, "name": f"Site {i}", "serviceStatus": "running",
        "nodeBindings": [{"nodeId": "node-1", "bindings": [
            {"service": "sftp", "ipVersion": "ipv4", "port": 2222 + i % 1000}]}]})
    seed["Orb_" + sid] = {"Users": [{"_id": f"u{j}", "name": f"user {j} of {sid}",
                                     "home": f"/data/{sid}/u{j}"} for j in range(docs)]}
json.dump(seed, open(path, "w"))
PY

log=$work/server.log
"$bin/quarndb-server" --listen 127.0.0.1:57888 --seed "$work/seed.json" >"$log" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do
  grep -q "listening on" "$log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.2
done

run() {
  (cd "$work/run" && /usr/bin/time -v -o "$work/time.txt" "$bin/quarndb-dump" >"$work/dump.out" 2>&1) ||
    { cat "$work/dump.out" >&2; exit 1; }
  local wall rss files
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  files=$(ls "$work/run/dump" | wc -l)
  python3 - "$1" "$wall" "$rss" "$files" "$sites" <<'PY'
import sys
label, wall, rss, files, sites = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
parts = [float(p) for p in wall.split(":")]
secs = parts[-1] + 60 * parts[-2] + (3600 * parts[-3] if len(parts) > 2 else 0)
print(f"{label}: {files} archives ({sites} sites + 2), {secs:.2f} s wall, "
      f"{secs / sites * 1000:.2f} ms per site, peak RSS {rss / 1024:.1f} MiB")
PY
}
echo "== quarndb-dump, $sites sites of $docs documents"
run "first run (empty ./dump)"
run "second run (replacing the first)"
