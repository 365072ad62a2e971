// The command line's bucket forms end to end: backup, verify and restore against a local
// S3-compatible store started here (tests/s3/fixture.js: s3rver behind a proxy that checks
// Signature V4 and injects faults), with quarndb-server in this process, the scripted fake
// server where the archive's bytes or timing matter, and the quarndb binary itself where it is
// killed or interrupted in the middle of a backup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/sha256.h"
#include "cli/storage.h"
#include "cli/verify.h"
#include "server/server.h"
#include "tests/certs.h"
#include "tests/clirun.h"
#include "tests/fakeserver.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::Addr;
using testing::Cli;
using testing::Count;
using testing::Outcome;
using testing::StartServer;
using testing::TempDir;

// The local store: the fixture's process, stopped (its standard input closed) on destruction.
// The credentials and endpoint are put in this process's environment, which the command line
// and the child processes it starts read.
class S3Store {
 public:
  S3Store() {
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      skip_ = "node is not installed";
      return;
    }
    if (!fs::exists(fs::path(QUARNDB_S3_NODE_PREFIX) / "node_modules/s3rver")) {
      skip_ = "s3rver is not installed in " QUARNDB_S3_NODE_PREFIX " (run make deps)";
      return;
    }
    int in[2];
    if (pipe(in) != 0) return;
    const std::string out = dir_ / "fixture.out";
    const std::string data = dir_ / "data";
    fs::create_directories(data);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      if (!freopen(out.c_str(), "w", stdout)) _exit(127);
      setenv("NODE_PATH", QUARNDB_S3_NODE_PREFIX "/node_modules", 1);
      execlp("node", "node", QUARNDB_S3_FIXTURE, data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string line = testing::ReadAll(out);
      if (line.find('\n') != std::string::npos) port_ = nlohmann::json::parse(line).at("port");
    }
    setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    setenv("AWS_ENDPOINT_URL_S3", endpoint().c_str(), 1);
    unsetenv("AWS_ENDPOINT_URL");
    unsetenv("AWS_SESSION_TOKEN");
    unsetenv("AWS_REGION");
  }
  ~S3Store() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  const std::string& skip() const { return skip_; }
  bool started() const { return port_ != 0; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every `n`th request from now on fails (a 500, a dropped connection, a 503 SlowDown in
  // turn); 0 stops the faults. Returns the proxy's counters.
  nlohmann::json Control(std::optional<int> faultEvery = std::nullopt) const {
    std::string req =
        std::string(faultEvery ? "POST" : "GET") + " /__control" +
        (faultEvery ? "?faultEvery=" + std::to_string(*faultEvery) : "") +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string res;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) res.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t body = res.find("\r\n\r\n");
    return body == std::string::npos ? nlohmann::json()
                                     : nlohmann::json::parse(res.substr(body + 4));
  }

 private:
  TempDir dir_;
  std::string skip_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

#define START_STORE(store)                                 \
  S3Store store;                                           \
  if (!store.skip().empty()) GTEST_SKIP() << store.skip(); \
  ASSERT_TRUE(store.started())

std::unique_ptr<cli::Storage> Bucket(const std::string& location) {
  auto s = cli::OpenStorage(location);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

std::vector<std::string> Names(cli::Storage& s) {
  auto names = s.List();
  EXPECT_TRUE(names.ok()) << names.error().message();
  return names.ok() ? *names : std::vector<std::string>{};
}

// Every demo database to a bucket, verified there (all of it and one archive), then each
// archive restored from the bucket into a new database: the documents are the same. A second
// backup to the same prefix is refused.
TEST(CliS3, BackupVerifyRestoreEveryDemoDatabase) {
  START_STORE(store);
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  const std::string where = "s3://backups/demo/nightly";

  Outcome b = Cli({"backup", "-o", where, "--addr", addr});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("backed up 5 of 5 databases"), std::string::npos) << b.out;
  auto bucket = Bucket(where);
  ASSERT_TRUE(bucket);
  auto m = cli::ManifestOf(*bucket);
  ASSERT_TRUE(m.ok() && m->has_value()) << (m.ok() ? "no manifest" : m.error().message());
  const cli::Manifest manifest = **m;
  ASSERT_EQ(manifest.databases.size(), 5u);
  EXPECT_FALSE(manifest.ended.empty());
  std::vector<std::string> want = {"manifest.json"};
  for (const cli::ManifestEntry& e : manifest.databases) want.push_back(e.file);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(*bucket), want);

  Outcome v = Cli({"verify", where});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(Count(v.out, ": ok ("), 5u) << v.out;
  Outcome one = Cli({"verify", where + "/" + manifest.databases[0].file});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Count(one.out, ": ok ("), 1u) << one.out;

  Outcome again = Cli({"backup", "-o", where, "--addr", addr});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds a backup"), std::string::npos) << again.err;

  for (const cli::ManifestEntry& e : manifest.databases) {
    SCOPED_TRACE(e.db);
    const std::string copy = e.db + "Copy";
    Outcome r = Cli({"restore", where + "/" + e.file, "--db", copy, "--addr", addr});
    ASSERT_EQ(r.status, 0) << r.err;
    auto contents = cli::VerifyArchive(*bucket, e.file, &e);
    ASSERT_TRUE(contents.ok()) << contents.error().message();
    for (const std::string& coll : contents->collections) {
      SCOPED_TRACE(coll);
      Outcome orig = Cli({"find", e.db, coll, "--envelope", "--sort", "_id", "--addr", addr});
      Outcome restored = Cli({"find", copy, coll, "--envelope", "--sort", "_id", "--addr", addr});
      ASSERT_EQ(orig.status, 0) << orig.err;
      EXPECT_EQ(restored.out, orig.out);
    }
  }
}

// Bytes that do not repeat within a part, so a part in the wrong place changes the digest.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A store failing every third request (500, dropped connection, 503 SlowDown): the backup of an
// archive of three parts and of a small one completes, and what the bucket holds has the
// digests of what the server sent, read back through ranged requests under the same faults.
TEST(CliS3, FaultsAreRetried) {
  START_STORE(store);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"Big", "Small"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  std::vector<std::string> chunks;
  std::string big;
  for (uint32_t i = 0; i < 17; ++i) {
    chunks.push_back(Pattern((1 << 20) + i, i));
    big += chunks.back();
  }
  fake.SetStream("BackupDB", "Big", {chunks});
  fake.SetStream("BackupDB", "Small", {{"small archive"}});

  store.Control(3);
  const std::string where = "s3://backups/faults";
  Outcome b = Cli({"backup", "-o", where, "--addr", fake.address()});
  ASSERT_EQ(b.status, 0) << b.err;
  auto bucket = Bucket(where);
  ASSERT_TRUE(bucket);
  auto m = cli::ManifestOf(*bucket);
  ASSERT_TRUE(m.ok() && m->has_value());
  ASSERT_EQ((*m)->databases.size(), 2u);
  for (const auto& [file, bytes] :
       std::map<std::string, std::string>{{"Big.zip", big}, {"Small.zip", "small archive"}}) {
    SCOPED_TRACE(file);
    cli::Sha256 sha;
    sha.Update(bytes);
    const std::string want = sha.FinalHex();
    const cli::ManifestEntry* e = (*m)->Find(file);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(e->sha256, want);
    auto r = bucket->Open(file);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto d = cli::DigestObject(**r);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->sha256, want);
  }
  const nlohmann::json stats = store.Control(0);
  EXPECT_GE(stats.at("faults").get<int>(), 5) << stats.dump();
  EXPECT_EQ(stats.at("signatureFaults").get<int>(), 0) << stats.dump();
  EXPECT_TRUE(stats.at("aborts").empty()) << stats.dump();
}

// Wrong credentials and a missing bucket: exit status 1 and one line naming the store's error,
// without the secret; for backup and for verify alike.
TEST(CliS3, RefusalsAreOneLineErrors) {
  START_STORE(store);
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string where, want;
  };
  const std::string secret = "not-the-secret-9f8e7d";
  const Case cases[] = {
      {"wrong secret",
       {{"AWS_SECRET_ACCESS_KEY", secret}},
       "s3://backups/x",
       "SignatureDoesNotMatch"},
      {"unknown access key",
       {{"AWS_ACCESS_KEY_ID", "NOBODY"}},
       "s3://backups/x",
       "InvalidAccessKeyId"},
      {"missing bucket", {}, "s3://no-such-bucket/x", "NoSuchBucket"},
      {"no credentials", {{"AWS_ACCESS_KEY_ID", ""}}, "s3://backups/x", "AWS_ACCESS_KEY_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> saved;
    for (const auto& [k, v] : c.env) {
      saved[k] = std::getenv(k.c_str());
      setenv(k.c_str(), v.c_str(), 1);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"backup", "-o", c.where, "--addr", addr},
          std::vector<std::string>{"verify", c.where},
          std::vector<std::string>{"restore", c.where + "/Demo.zip", "--addr", addr}}) {
      SCOPED_TRACE(args[0]);
      Outcome o = Cli(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_NE(o.err.find(c.want), std::string::npos) << o.err;
      EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
      EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("S3RVER"), std::string::npos) << o.err;
    }
    for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
  }
  EXPECT_EQ(Names(*Bucket("s3://backups/x")), std::vector<std::string>{});
}

// The binary in the middle of a backup: "Quick" complete and listed, "Slow" streaming with a
// multipart upload open. Killed (SIGKILL), it leaves only Quick's archive and the unfinished
// manifest; interrupted (SIGINT), it also aborts Slow's upload and says so.
TEST(CliS3, InterruptedBackupLeavesOnlyCompleteArchivesListed) {
  START_STORE(store);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"Quick", "Slow"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  fake.SetStream("BackupDB", "Quick", {{"done"}});
  testing::StreamScript slow{{std::string(1 << 20, 's')}};
  slow.delay = std::chrono::milliseconds(50);
  slow.repeat = 1200;  // a minute of chunks, a part every 0.4 s
  fake.SetStream("BackupDB", "Slow", slow);

  for (const int sig : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGINT");
    const std::string where = std::string("s3://backups/stopped-") + std::to_string(sig);
    auto bucket = Bucket(where);
    ASSERT_TRUE(bucket);
    TempDir work;
    const pid_t pid = testing::Spawn(
        {QUARNDB_CLI_BIN, "backup", "-j", "2", "-o", where, "--addr", fake.address()},
        {"", work / "out", work / "err"});
    // Until Quick is listed and Slow has sent a few parts. A manifest read while the command
    // rewrites it may come back cut short (the local store writes objects in place); three failures
    // in a row mean the store is gone, and waiting on it would only wait on retries.
    bool ready = false;
    std::string fault;
    for (int i = 0, failures = 0; i < 200 && !ready && failures < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto m = cli::ManifestOf(*bucket);
      fault = m.ok() ? "" : m.error().message();
      failures = m.ok() ? 0 : failures + 1;
      ready = m.ok() && m->has_value() && (*m)->databases.size() == 1;
    }
    if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, sig);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(ready) << fault << "\n" << testing::ReadAll(work / "err");
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(ws));
    } else {
      ASSERT_TRUE(WIFEXITED(ws));
      EXPECT_EQ(WEXITSTATUS(ws), 1);
      EXPECT_NE(testing::ReadAll(work / "err").find("backup interrupted"), std::string::npos)
          << testing::ReadAll(work / "err");
      const nlohmann::json aborts = store.Control().at("aborts");
      ASSERT_EQ(aborts.size(), 1u) << aborts.dump();
      EXPECT_EQ(aborts[0].get<std::string>(), "/backups/stopped-2/Slow.zip");
    }
    EXPECT_EQ(Names(*bucket), (std::vector<std::string>{"Quick.zip", "manifest.json"}));
    auto m = cli::ManifestOf(*bucket);
    ASSERT_TRUE(m.ok() && m->has_value());
    ASSERT_EQ((*m)->databases.size(), 1u);
    EXPECT_EQ((*m)->databases[0].file, "Quick.zip");
    EXPECT_TRUE((*m)->ended.empty());
    Outcome v = Cli({"verify", where});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("the backup did not finish"), std::string::npos) << v.err;
  }
}

}  // namespace
}  // namespace quarndb
