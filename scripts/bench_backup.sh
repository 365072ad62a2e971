#!/usr/bin/env bash
# Backup benchmark: a database of SIZE_MB (default 1024) MiB of documents in "OrbSync", served by
# quarndb-server over loopback and backed up with the client library's BackupDB by
# bench/backup_client (no deadline). Prints the throughput in MB/s (database bytes and archive
# bytes per second of that call), the peak resident memory of both processes, and then the same
# for quarndb-dump (10 s per request, a 10 s stall bound on each backup stream), which must
# complete at any size with its time close to the library call's.
# Env: SIZE_MB, DOC_BYTES (default 1024), LEVEL (deflate level of archives, default 1),
#      BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/${BUILD_DIR:-build}/bin
size_mb=${SIZE_MB:-1024}
doc_bytes=${DOC_BYTES:-1024}
level=${LEVEL:-1}
client=$root/${BUILD_DIR:-build}/bench/backup_client
for b in "$bin/quarndb-server" "$bin/quarndb-dump" "$client"; do
  [[ -x "$b" ]] || { echo "missing $b: run make build" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quarndb-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/run"

echo "== generating ${size_mb} MiB of ${doc_bytes}-byte documents"
python3 scripts/gen_backup_db.py "$work/data/wal.log" "$size_mb" "$doc_bytes"

log=$work/server.log
"$bin/quarndb-server" --listen 127.0.0.1:57888 --data-dir "$work/data" \
  --seed "$root/server/seed/demo.json" --backup-level "$level" >"$log" 2>&1 &
pid=$!
stop() { kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; }
trap 'stop; rm -rf "$work"' EXIT
echo "== loading it into quarndb-server"
for _ in $(seq 1 1200); do
  grep -q "listening on" "$log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.5
done

hwm() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
rss_loaded=$(hwm VmRSS)
hwm_loaded=$(hwm VmHWM)

echo "== backup_client (BackupDB, no deadline)"
"$client" --addr 127.0.0.1:57888 --db OrbSync --dest "$work/run/OrbSync.zip" --timeout-s 0 \
  >"$work/client.out"
cat "$work/client.out"
rss_after=$(hwm VmRSS)
hwm_after=$(hwm VmHWM)
db_bytes=$(cat "$work/data/wal.log.bytes")
python3 - "$db_bytes" "$work/client.out" "$rss_loaded" "$hwm_loaded" "$rss_after" "$hwm_after" <<'PY'
import sys
db = int(sys.argv[1])
out = dict(line.split(None, 1) for line in open(sys.argv[2]) if line.strip())
zb, secs, crss = int(out["bytes"]), float(out["seconds"]), int(out["peak_rss_kib"])
rl, hl, ra, ha = (int(v) / 1024 for v in sys.argv[3:7])
print(f"database (envelopes)       {db / 1e6:10.1f} MB")
print(f"archive                    {zb / 1e6:10.1f} MB")
print(f"BackupDB time              {secs:10.2f} s")
print(f"throughput (database)      {db / 1e6 / secs:10.1f} MB/s")
print(f"throughput (archive bytes) {zb / 1e6 / secs:10.1f} MB/s")
print(f"peak RSS backup_client     {crss / 1024:10.1f} MiB")
print(f"peak RSS quarndb-server    {ha:10.1f} MiB  (VmHWM; before the backup {hl:.1f} MiB,")
print(f"                           {'':10s}       resident {rl:.1f} MiB before, {ra:.1f} MiB after)")
PY
rm -f "$work/run/OrbSync.zip"

echo "== quarndb-dump (10 s stall bound per backup stream)"
start=$(date +%s.%N)
if (cd "$work/run" && /usr/bin/time -f "%M" -o "$work/dump.rss" "$bin/quarndb-dump" \
  >"$work/dump.out" 2>&1); then
  end=$(date +%s.%N)
  python3 -c "import sys; print(f'quarndb-dump completed: {float(sys.argv[2]) - float(sys.argv[1]):.2f} s wall for all databases, peak RSS {int(sys.argv[3]) / 1024:.1f} MiB')" \
    "$start" "$end" "$(tail -1 "$work/dump.rss")"
else
  echo "quarndb-dump did NOT complete at this size:"
  tail -3 "$work/dump.out"
  grep "BackupDB db=OrbSync" "$log" | tail -1 || true
fi
