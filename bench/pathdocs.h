// The documents the path-reading benchmarks read: an object of small records of about 1 KiB or
// 64 KiB, with a field to read near the start, in the middle and near the end.
#ifndef QUARNDB_BENCH_PATHDOCS_H_
#define QUARNDB_BENCH_PATHDOCS_H_

#include <cstdint>
#include <string>

namespace quarndb::bench {

struct Fixture {
  std::string json;
  std::string paths[3];  // start, middle, end
  std::string members[3];
};

// An object of members "m0", "m1", ... each holding a small record, grown to `bytes`.
inline Fixture MakeDoc(size_t bytes) {
  Fixture f;
  std::string body;
  int count = 0;
  while (body.size() + 2 < bytes) {
    if (count > 0) body += ",";
    body += "\"m" + std::to_string(count) + "\":{\"name\":\"member " + std::to_string(count) +
            "\",\"n\":" + std::to_string(count * 7) + ".25,\"tags\":[\"a\",\"b\"],\"ok\":true}";
    ++count;
  }
  f.json = "{" + body + "}";
  const int picks[3] = {0, count / 2, count - 1};
  for (int k = 0; k < 3; ++k) {
    f.members[k] = "m" + std::to_string(picks[k]);
    f.paths[k] = f.members[k] + ".name";
  }
  return f;
}

inline const Fixture& Doc(int64_t kib) {
  static const Fixture small = MakeDoc(1024);
  static const Fixture large = MakeDoc(64 * 1024);
  return kib == 1 ? small : large;
}

}  // namespace quarndb::bench

#endif  // QUARNDB_BENCH_PATHDOCS_H_
