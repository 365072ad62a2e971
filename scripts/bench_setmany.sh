#!/usr/bin/env bash
# SetMany benchmark: DOCS (default 1000000) documents of about DOC_BYTES (default 1024) bytes
# stored in one streamed call over loopback into quarndb-server (in memory), first by the client
# library (build/bench/setmany_client), then by a Node.js @grpc/grpc-js client
# (bench/setmany_node.js) sending the same batches to the same server, each into a collection of
# its own (the library's is dropped before Node runs). Prints
#   setmany docs/s library=<n> node=<n> ratio=<library/node>
# and the server's peak resident memory against the bytes it stored. On a shared machine the wall
# times depend on the load; the CPU seconds each client and the server spent on the call are
# printed as well.
# Env: DOCS, DOC_BYTES, BUILD_DIR (default build), NODE_PREFIX (default $BUILD_DIR/node).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/${BUILD_DIR:-build}
docs=${DOCS:-1000000}
doc_bytes=${DOC_BYTES:-1024}
node_prefix=${NODE_PREFIX:-$build/node}
server=$build/bin/quarndb-server
client=$build/bench/setmany_client
for b in "$server" "$client"; do
  [[ -x "$b" ]] || { echo "missing $b: run make bench" >&2; exit 1; }
done
command -v node >/dev/null || { echo "node is not installed: run make deps" >&2; exit 1; }
[[ -d "$node_prefix/node_modules/@grpc/grpc-js" ]] \
  || { echo "missing $node_prefix/node_modules/@grpc/grpc-js: run scripts/deps.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/quarndb-setmany.XXXXXX)
log=$work/server.log
"$server" --listen 127.0.0.1:0 --log-level info >"$log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on .*(port \([0-9]*\),.*/\1/p' "$log")
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "server did not start" >&2; cat "$log" >&2; exit 1; }
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
# CPU seconds of the server so far, user and system (one argument: "user,system").
server_cpu() { awk -v t="$(getconf CLK_TCK)" '{print $14 / t "," $15 / t}' "/proc/$pid/stat"; }
rss_start=$(status VmRSS)

cpu0=$(server_cpu)
echo "== library: $docs documents of ~$doc_bytes bytes (setmany_client)"
"$client" --addr "127.0.0.1:$port" --coll lib --docs "$docs" --doc-bytes "$doc_bytes" \
  --drop-after >"$work/lib.out"
cat "$work/lib.out"
hwm_lib=$(status VmHWM)
cpu1=$(server_cpu)

echo "== node: the same documents and batches (@grpc/grpc-js)"
NODE_PATH="$node_prefix/node_modules" node --max-old-space-size=8192 \
  "$root/bench/setmany_node.js" "127.0.0.1:$port" "$root/proto/quarndb.proto" node "$docs" \
  "$doc_bytes" >"$work/node.out"
cat "$work/node.out"
hwm_all=$(status VmHWM)
cpu2=$(server_cpu)

python3 - "$work/lib.out" "$work/node.out" "$rss_start" "$hwm_lib" "$hwm_all" "$cpu0" "$cpu1" "$cpu2" <<'PY'
import sys
read = lambda p: dict(l.split(None, 1) for l in open(p) if l.strip())
lib, node = read(sys.argv[1]), read(sys.argv[2])
start, hwm_lib, hwm_all = (int(v) * 1024 for v in sys.argv[3:6])
(u0, s0), (u1, s1), (u2, s2) = ([float(x) for x in v.split(",")] for v in sys.argv[6:9])
c0, c1, c2 = u0 + s0, u1 + s1, u2 + s2
l, n = float(lib["docs/s"]), float(node["docs/s"])
data = int(lib["bytes"])
print(f"setmany docs/s library={l:.0f} node={n:.0f} ratio={l / n:.2f}")
print(f"server peak RSS {hwm_lib / 2**20:.1f} MiB while storing {data / 2**20:.1f} MiB of documents "
      f"({hwm_lib / data:.2f}x; {start / 2**20:.1f} MiB at start); "
      f"after the Node run {hwm_all / 2**20:.1f} MiB")
lc, nc = float(lib["cpu_seconds"]), float(node["cpu_seconds"])
print(f"client cpu s library={lc:.1f} node={nc:.1f} ratio={nc / lc:.2f} (node/library); "
      f"server cpu s during library={c1 - c0:.1f} node={c2 - c1:.1f}")
docs = int(lib["docs"])
print(f"server cpu per stored document (library run) {(c1 - c0) / docs * 1e6:.2f} us "
      f"= {docs / (c1 - c0):.0f} docs per server cpu second "
      f"(user {(u1 - u0) / docs * 1e6:.2f} us, system {(s1 - s0) / docs * 1e6:.2f} us: "
      f"mostly the kernel clearing fresh pages for the stored documents)")
PY
