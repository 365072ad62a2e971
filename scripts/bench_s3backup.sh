#!/usr/bin/env bash
# Memory of a backup to a bucket: a database of SIZE_MB (default 1024) MiB of documents in
# "OrbSync", served by quarndb-server over loopback, backed up by `quarndb backup -o s3://...`
# into the local S3-compatible store of the tests (tests/s3/fixture.js, installed by
# scripts/deps.sh), then verified there. Prints the archive size, the time taken and the peak
# resident memory of the command line for both; the goal is a backup that stays within 64 MiB
# whatever the database's size, the archive streaming up as a multipart upload.
# Env: SIZE_MB, DOC_BYTES (default 1024), LEVEL (deflate level of archives, default 1),
#      JOBS (-j of the backup, default 2), BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/${BUILD_DIR:-build}/bin
size_mb=${SIZE_MB:-1024}
doc_bytes=${DOC_BYTES:-1024}
level=${LEVEL:-1}
node_prefix=$root/build/node-s3
for b in "$bin/quarndb-server" "$bin/quarndb"; do
  [[ -x "$b" ]] || { echo "missing $b: run make build" >&2; exit 1; }
done
[[ -d "$node_prefix/node_modules/s3rver" ]] || { echo "s3rver missing: run make deps" >&2; exit 1; }

work=$(mktemp -d /tmp/quarndb-s3bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data" "$work/s3"

echo "== generating ${size_mb} MiB of ${doc_bytes}-byte documents"
python3 scripts/gen_backup_db.py "$work/data/wal.log" "$size_mb" "$doc_bytes"

log=$work/server.log
"$bin/quarndb-server" --listen 127.0.0.1:0 --data-dir "$work/data" --backup-level "$level" \
  >"$log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 1200); do
  port=$(sed -n 's/.*listening on .*(port \([0-9]*\),.*/\1/p' "$log")
  [[ -n "$port" ]] && break
  sleep 0.5
done
[[ -n "$port" ]] || { cat "$log" >&2; exit 1; }

# The store runs until its standard input closes: keep a pipe open to it.
mkfifo "$work/s3.in"
NODE_PATH="$node_prefix/node_modules" node tests/s3/fixture.js "$work/s3" <"$work/s3.in" \
  >"$work/s3.out" 2>&1 &
pids+=($!)
exec 3>"$work/s3.in"
s3port=""
for _ in $(seq 1 100); do
  s3port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/s3.out")
  [[ -n "$s3port" ]] && break
  sleep 0.1
done
[[ -n "$s3port" ]] || { cat "$work/s3.out" >&2; exit 1; }
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
export AWS_ENDPOINT_URL_S3="http://127.0.0.1:$s3port"

# Runs the command line and prints its wall time and peak resident memory (of the process
# itself: getrusage of the waited child).
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t0 = time.monotonic()
rc = subprocess.run(sys.argv[1:]).returncode
secs = time.monotonic() - t0
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"  {secs:.1f} s, peak resident memory {peak:.1f} MiB, exit {rc}")
sys.exit(rc)
PY
}

echo "== quarndb backup -o s3://backups/bench -j ${JOBS:-2} OrbSync"
measure "$bin/quarndb" backup --addr "127.0.0.1:$port" -o s3://backups/bench -j "${JOBS:-2}" OrbSync
echo "== quarndb verify s3://backups/bench"
measure "$bin/quarndb" verify s3://backups/bench

# The same backup encrypted in the age format to one recipient (a key made by age-keygen, or
# by the command line's own tests when the tool is missing: skipped then).
if command -v age-keygen >/dev/null; then
  age-keygen -o "$work/bench.key" 2>/dev/null
  recipient=$(sed -n 's/^# public key: //p' "$work/bench.key")
  echo "== quarndb backup -o s3://backups/sealed -j ${JOBS:-2} -r age1... OrbSync"
  measure "$bin/quarndb" backup --addr "127.0.0.1:$port" -o s3://backups/sealed -j "${JOBS:-2}" \
    -r "$recipient" OrbSync
  echo "== quarndb verify s3://backups/sealed -i KEY (decrypted and checked whole)"
  measure "$bin/quarndb" verify s3://backups/sealed -i "$work/bench.key"
else
  echo "== age-keygen missing (make deps): no encrypted run"
fi
