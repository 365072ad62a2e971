#!/usr/bin/env bash
# Backup benchmark: a database of SIZE_MB (default 1024) MiB of documents in "OrbSync", served by
# quarndb-server over loopback and backed up by quarndb-dump (BackupDB of the client library).
# Prints the throughput in MB/s (database bytes / time of that backup, as the server measured
# it, and as the dump's wall time) and the peak resident memory of both processes.
# Env: SIZE_MB, DOC_BYTES (default 1024), LEVEL (deflate level of archives, default 1),
#      BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/${BUILD_DIR:-build}/bin
size_mb=${SIZE_MB:-1024}
doc_bytes=${DOC_BYTES:-1024}
level=${LEVEL:-1}
for b in quarndb-server quarndb-dump; do
  [[ -x "$bin/$b" ]] || { echo "missing $bin/$b: run make build" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quarndb-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/run"

echo "== generating ${size_mb} MiB of ${doc_bytes}-byte documents"
python3 - "$work/data/wal.log" "$size_mb" "$doc_bytes" <<'PY'
import json, random, string, sys
path, size_mb, doc_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
target = size_mb << 20
rnd = random.Random(7)
words = ["".join(rnd.choice(string.ascii_lowercase) for _ in range(rnd.randint(3, 9)))
         for _ in range(2000)]
with open(path, "w") as f:
    f.write('{"o":"mkdb","db":"OrbSync"}\n{"o":"mkcoll","db":"OrbSync","coll":"Events"}\n')
    total, i = 0, 0
    while total < target:
        text = " ".join(rnd.choice(words) for _ in range(doc_bytes // 6))[: doc_bytes - 80]
        doc = {"_id": "ev%09d" % i, "seq": i, "kind": words[i % 50], "text": text}
        env = json.dumps({"meta": {"ts": "2024-05-01T12:00:00Z"}, "doc": doc},
                         separators=(",", ":"))
        f.write(json.dumps({"o": "set", "db": "OrbSync", "coll": "Events", "env": env},
                           separators=(",", ":")) + "\n")
        total += len(env)
        i += 1
    f.write('{"c":1}\n')
print(f"{i} documents, {total} bytes of envelopes")
open(path + ".bytes", "w").write(str(total))
PY

log=$work/server.log
"$bin/quarndb-server" --listen 127.0.0.1:57888 --data-dir "$work/data" \
  --seed "$root/server/seed/demo.json" --backup-level "$level" --tmp-dir "$work" >"$log" 2>&1 &
pid=$!
stop() { kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; }
trap 'stop; rm -rf "$work"' EXIT
echo "== loading it into quarndb-server"
for _ in $(seq 1 1200); do
  grep -q "listening on" "$log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.5
done

echo "== quarndb-dump"
start=$(date +%s.%N)
if ! (cd "$work/run" && /usr/bin/time -f "%M" -o "$work/dump.rss" "$bin/quarndb-dump"); then
  echo "quarndb-dump failed (its fixed 10 s deadline covers each whole backup); server log:" >&2
  grep BackupDB "$log" >&2 || true
  exit 1
fi
end=$(date +%s.%N)
server_rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
dump_rss=$(tail -1 "$work/dump.rss")
line=$(grep "BackupDB db=OrbSync" "$log" | tail -1)
db_bytes=$(cat "$work/data/wal.log.bytes")
ms=$(sed -n 's/.* \([0-9.]*\)ms$/\1/p' <<<"$line")
zip_bytes=$(stat -c %s "$work/run/dump/OrbSync.zip")
python3 - "$db_bytes" "$ms" "$zip_bytes" "$start" "$end" "$server_rss" "$dump_rss" <<'PY'
import sys
db, ms, zb, t0, t1, srss, drss = sys.argv[1:]
db, ms, zb, wall = int(db), float(ms), int(zb), float(sys.argv[5]) - float(sys.argv[4])
print(f"database (envelopes)     {db / 1e6:10.1f} MB")
print(f"archive OrbSync.zip      {zb / 1e6:10.1f} MB")
print(f"server BackupDB time     {ms / 1e3:10.2f} s   -> {db / 1e6 / (ms / 1e3):8.1f} MB/s")
print(f"dump wall time (all dbs) {wall:10.2f} s   -> {db / 1e6 / wall:8.1f} MB/s")
print(f"peak RSS quarndb-server  {int(srss) / 1024:10.1f} MiB")
print(f"peak RSS quarndb-dump    {int(drss) / 1024:10.1f} MiB")
PY
