#!/usr/bin/env python3
"""Writes a data directory whose write-ahead log holds about SIZE MiB of documents, for measuring
how the server opens a large log:

    scripts/gen_wal.py DIR SIZE_MIB [DOC_BYTES]

The log is in the current format (header, then frames of about 1 MiB of records, each with its
length, payload CRC-32 and head CRC-32), as the server's own rewrite writes it. Documents go
into database "bench", collection "docs", each about DOC_BYTES (default 1000) bytes."""
import json
import os
import struct
import sys
import zlib


def frame(payload: bytes) -> bytes:
    head = struct.pack("<QI", len(payload), zlib.crc32(payload) & 0xFFFFFFFF)
    return head + struct.pack("<I", zlib.crc32(head) & 0xFFFFFFFF) + payload


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out_dir, size = sys.argv[1], int(sys.argv[2]) << 20
    doc_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    os.makedirs(out_dir, exist_ok=True)
    pad = "x" * max(1, doc_bytes - 60)
    written = 0
    with open(os.path.join(out_dir, "wal.log"), "wb") as f:
        f.write(b"QDBWAL\x03\n")
        records = [json.dumps({"o": "mkdb", "db": "bench"}, separators=(",", ":")),
                   json.dumps({"o": "mkcoll", "db": "bench", "coll": "docs"}, separators=(",", ":"))]
        batch, batch_bytes, n = records, 0, 0
        while written < size:
            doc = json.dumps({"_id": "d%09d" % n, "n": n, "pad": pad}, separators=(",", ":"))
            env = '{"meta":{"ts":"2026-12-17T00:00:00Z"},"doc":' + doc + "}"
            rec = json.dumps({"o": "set", "db": "bench", "coll": "docs", "env": env},
                             separators=(",", ":"))
            batch.append(rec)
            batch_bytes += len(rec) + 1
            n += 1
            if batch_bytes >= 1 << 20:
                data = frame("\n".join(batch).encode())
                f.write(data)
                written += len(data)
                batch, batch_bytes = [], 0
        if batch:
            f.write(frame("\n".join(batch).encode()))
    print("%s/wal.log: %d documents, %d bytes" % (out_dir, n, os.path.getsize(os.path.join(out_dir, "wal.log"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
