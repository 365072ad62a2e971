// Small helpers shared by the server's tests: a temporary directory removed with everything in
// it, a stored document made from an identifier and a JSON value, and a named archive entry.
#ifndef QUARNDB_SERVER_TESTING_TESTKIT_H_
#define QUARNDB_SERVER_TESTING_TESTKIT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/storage/envelope.h"
#include <quarndb/util/time.h>

namespace quarndb::server::testkit {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quarndb-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Where a store kept in this directory writes its log.
  std::string log() const { return path_ + "/wal.log"; }

 private:
  std::string path_;
};

// The document {"_id": id, "v": body} as the store keeps it, stamped `ts`, expiring after
// `ttl_ns` (0: never).
inline DocPtr Doc(const std::string& id, const std::string& body = "1", int64_t ttl_ns = 0,
                  util::Time ts = util::Time::NowUTC()) {
  util::Result<DocPtr> d =
      MakeDoc(R"({"_id":")" + id + R"(","v":)" + body + "}", WriteMeta{ts, ttl_ns, {}});
  EXPECT_TRUE(d.ok()) << d.error().message();
  return *d;
}

struct ZipEntry {
  std::string name, data;
};

}  // namespace quarndb::server::testkit

#endif  // QUARNDB_SERVER_TESTING_TESTKIT_H_
