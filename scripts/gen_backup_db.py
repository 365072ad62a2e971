#!/usr/bin/env python3
# Writes the log of a data directory holding one database "OrbSync" with a collection "Events" of
# SIZE_MB MiB of DOC_BYTES-byte documents (distinct identifiers, texts of random words), for the
# backup benchmarks. Prints the documents and bytes written; the envelope bytes go to PATH.bytes.
# Usage: gen_backup_db.py PATH SIZE_MB DOC_BYTES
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
