// The documents the path-reading and atomic-rule benchmarks read: an object of small records of
// about 1 KiB or 64 KiB, with fields to read or change near the start, in the middle and near the
// end. Plain documents have no escape in any string; escaped ones hold \", \\, \n and \u00e9 in
// every string value of every record, as text users store often does.
#ifndef QUARNDB_BENCH_PATHDOCS_H_
#define QUARNDB_BENCH_PATHDOCS_H_

#include <cstdint>
#include <string>

namespace quarndb::bench {

struct Fixture {
  std::string json;
  std::string paths[3];  // the "name" string of the records at the start, middle and end
  std::string members[3];
  std::string numbers[3];  // the "n" number of the same records
};

// An object of members "m0", "m1", ... each holding a small record, grown to `bytes`.
inline Fixture MakeDoc(size_t bytes, bool escaped) {
  Fixture f;
  std::string body;
  int count = 0;
  while (body.size() + 2 < bytes) {
    if (count > 0) body += ",";
    const std::string n = std::to_string(count);
    if (escaped) {
      body += "\"m" + n + R"(":{"name":"member \")" + n + R"(\" of\nthe caf\u00e9","n":)" +
              std::to_string(count * 7) + R"(.25,"tags":["a\\b","c\td"],"path":"C:\\data\\)" + n +
              R"(","ok":true})";
    } else {
      body += "\"m" + n + "\":{\"name\":\"member " + n + "\",\"n\":" + std::to_string(count * 7) +
              ".25,\"tags\":[\"a\",\"b\"],\"ok\":true}";
    }
    ++count;
  }
  f.json = "{" + body + "}";
  const int picks[3] = {0, count / 2, count - 1};
  for (int k = 0; k < 3; ++k) {
    f.members[k] = "m" + std::to_string(picks[k]);
    f.paths[k] = f.members[k] + ".name";
    f.numbers[k] = f.members[k] + ".n";
  }
  return f;
}

// The document of about `kib` KiB (1 or 64), with escaped strings or without.
inline const Fixture& Doc(int64_t kib, bool escaped = false) {
  static const Fixture docs[2][2] = {{MakeDoc(1024, false), MakeDoc(64 * 1024, false)},
                                     {MakeDoc(1024, true), MakeDoc(64 * 1024, true)}};
  return docs[escaped ? 1 : 0][kib == 1 ? 0 : 1];
}

}  // namespace quarndb::bench

#endif  // QUARNDB_BENCH_PATHDOCS_H_
