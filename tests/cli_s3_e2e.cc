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

#include "cli/age.h"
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
    return faultEvery ? Set("faultEvery=" + std::to_string(*faultEvery)) : Set("");
  }

  // Changes the fixture's behaviour by `query` (see fixture.js; empty: only the counters).
  nlohmann::json Set(const std::string& query) const {
    std::string req =
        std::string(!query.empty() ? "POST" : "GET") + " /__control" +
        (!query.empty() ? "?" + query : "") +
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

// Scripts `fake` to list the databases "Big" and "Small" and to stream their archives: Big's of
// 17 chunks of a little over 1 MiB (three upload parts), Small's of one short chunk. Returns
// Big's archive as sent.
std::string ServeBigAndSmall(testing::FakeServer& fake) {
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
  return big;
}

// A store failing every third request (500, dropped connection, 503 SlowDown): the backup of an
// archive of three parts and of a small one completes, and what the bucket holds has the
// digests of what the server sent, read back through ranged requests under the same faults.
TEST(CliS3, FaultsAreRetried) {
  START_STORE(store);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  const std::string big = ServeBigAndSmall(fake);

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

// Writes a new age identity to `path`; returns its recipient.
std::string NewKeyFile(const std::string& path) {
  auto id = cli::age::NewIdentity();
  EXPECT_TRUE(id.ok());
  testing::WriteFile(path, "# made by the test\n" + cli::age::FormatIdentity(*id) + "\n");
  return cli::age::FormatRecipient(*id->ToRecipient());
}

// Encrypted backups in a bucket: only age files are stored, verify checks them by the manifest
// without a key and whole with one, restore -i restores; a changed object is found by both and
// restores nothing.
TEST(CliS3, EncryptedBackupVerifyRestore) {
  START_STORE(store);
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
  const std::string recipient = NewKeyFile(work / "key.txt");
  const std::string where = "s3://backups/sealed";
  Outcome b = Cli({"backup", "-o", where, "--addr", addr, "-r", recipient, "-q"});
  ASSERT_EQ(b.status, 0) << b.err;
  auto bucket = Bucket(where);
  ASSERT_TRUE(bucket);
  auto m = cli::ManifestOf(*bucket);
  ASSERT_TRUE(m.ok() && m->has_value());
  ASSERT_EQ((*m)->databases.size(), 5u);
  for (const std::string& name : Names(*bucket)) {
    if (name == "manifest.json") continue;
    EXPECT_TRUE(name.ends_with(".zip.age")) << name;
    auto r = bucket->Open(name);
    ASSERT_TRUE(r.ok());
    char head[21];
    ASSERT_TRUE((*r)->ReadAt(0, head, sizeof head).ok());
    EXPECT_EQ(std::string(head, sizeof head), "age-encryption.org/v1") << name;
  }
  Outcome sealed = Cli({"verify", where});
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(Count(sealed.out, "ok (encrypted"), 5u) << sealed.out;
  Outcome opened = Cli({"verify", where, "-i", work / "key.txt"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(Count(opened.out, " collection"), 5u) << opened.out;

  const cli::ManifestEntry e = (*m)->databases[0];
  Outcome r = Cli(
      {"restore", where + "/" + e.file, "--db", "Copy", "-i", work / "key.txt", "--addr", addr});
  EXPECT_EQ(r.status, 0) << r.err;

  // One byte changed in the payload, the object otherwise the same size.
  auto obj = bucket->Open(e.file);
  ASSERT_TRUE(obj.ok());
  std::string bytes((*obj)->size(), '\0');
  ASSERT_TRUE((*obj)->ReadAt(0, bytes.data(), bytes.size()).ok());
  bytes[bytes.size() - 20] ^= 1;
  ASSERT_FALSE(bucket->Put(e.file, bytes));
  Outcome bad = Cli({"verify", where + "/" + e.file, "-i", work / "key.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(Count(bad.err, "\n"), 1u) << bad.err;
  Outcome none = Cli(
      {"restore", where + "/" + e.file, "--db", "Damaged", "-i", work / "key.txt", "--addr", addr});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(Count(none.err, where + "/" + e.file), 1u) << none.err;
  EXPECT_EQ(Cli({"dbs", "--addr", addr}).out.find("Damaged"), std::string::npos);
}

// The bucket's edges: a location with "." or ".." segments is refused before anything is sent
// (a client tidying the path would act on another prefix than the one signed); a completion
// answered 200 with an <Error> body is retried; a refused session token names
// AWS_SESSION_TOKEN; an archive-named prefix is verified as the backup it holds; a listing that
// fails names its prefix, once.
TEST(CliS3, BucketEdges) {
  START_STORE(store);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  const std::string big = ServeBigAndSmall(fake);

  ASSERT_EQ(Cli({"backup", "-o", "s3://backups/slow", "--addr", fake.address(), "-q"}).status, 0);
  auto slow = Bucket("s3://backups/slow");
  ASSERT_TRUE(slow);
  const auto before = slow->Get("manifest.json");
  ASSERT_TRUE(before.ok() && before->has_value());
  for (const std::string& where :
       {std::string("s3://backups/z/../slow"), std::string("s3://backups/./slow"),
        std::string("s3://backups/slow/..")}) {
    SCOPED_TRACE(where);
    Outcome o = Cli({"backup", "-o", where, "--addr", fake.address(), "--force"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
    EXPECT_EQ(Count(o.err, where), 1u) << o.err;
    EXPECT_NE(o.err.find("segments"), std::string::npos) << o.err;
    Outcome v = Cli({"verify", where});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(Count(v.err, where), 1u) << v.err;
  }
  EXPECT_EQ(**slow->Get("manifest.json"), **before);
  EXPECT_EQ(store.Control().at("signatureFaults").get<int>(), 0);

  // Completion answered 200 with an error document, once: retried, and the archive whole.
  store.Set("completeErrors=1");
  Outcome b = Cli({"backup", "-o", "s3://backups/x.zip", "--addr", fake.address()});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(store.Control().at("completeErrors").get<int>(), 1);
  auto x = Bucket("s3://backups/x.zip");
  ASSERT_TRUE(x);
  auto r = x->Open("Big.zip");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto d = cli::DigestObject(**r);
  ASSERT_TRUE(d.ok());
  cli::Sha256 sha;
  sha.Update(big);
  EXPECT_EQ(d->sha256, sha.FinalHex());

  // A prefix named like an archive is the backup it holds.
  Outcome v = Cli({"verify", "s3://backups/x.zip"});
  EXPECT_EQ(v.status, 1) << v.out;  // the fake archives are no zip files, but both are checked
  EXPECT_NE(v.err.find("Big.zip: "), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("Small.zip: "), std::string::npos) << v.err;
  EXPECT_EQ(v.err.find("NoSuchKey"), std::string::npos) << v.err;

  // A session token the store refuses.
  setenv("AWS_SESSION_TOKEN", "stale-token", 1);
  Outcome t = Cli({"verify", "s3://backups/slow"});
  unsetenv("AWS_SESSION_TOKEN");
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(Count(t.err, "\n"), 1u) << t.err;
  EXPECT_NE(t.err.find("InvalidToken"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("AWS_SESSION_TOKEN"), std::string::npos) << t.err;
  EXPECT_EQ(t.err.find("stale-token"), std::string::npos) << t.err;

  // A store that cannot be reached: the listing's message names the prefix, once.
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1", 1);
  Outcome gone = Cli({"verify", "s3://backups/some/prefix"});
  setenv("AWS_ENDPOINT_URL_S3", store.endpoint().c_str(), 1);
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(Count(gone.err, "s3://backups/some/prefix"), 1u) << gone.err;
  EXPECT_EQ(gone.err.find("verify: verify"), std::string::npos) << gone.err;
}

// Dated backups in a bucket pruned to the newest complete one: the older complete backup and an
// unfinished one (killed mid-upload) between them go; the killed backup's open upload is listed
// by verify, left alone while it is young, reported by --dry-run, and aborted once older than
// --abort-uploads-older-than.
TEST(CliS3, PruneDatedBackupsAndOpenUploads) {
  START_STORE(store);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"Quick", "Slow"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  fake.SetStream("BackupDB", "Quick", {{"done"}});
  testing::StreamScript slow{{std::string(1 << 20, 's')}};
  slow.delay = std::chrono::milliseconds(20);
  slow.repeat = 1200;
  fake.SetStream("BackupDB", "Slow", slow);
  const std::string loc = "s3://backups/daily";
  auto bucket = Bucket(loc);
  ASSERT_TRUE(bucket);
  auto subs = [&] {
    auto s = bucket->ListSubs();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : std::vector<std::string>{};
  };
  auto nextSecond = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };

  // The first, complete: only Quick (Slow takes too long for a test to wait).
  ASSERT_EQ(Cli({"backup", "--dated", "-o", loc, "--addr", fake.address(), "-q", "Quick"}).status,
            0);
  nextSecond();
  // The second, killed while Slow's upload has parts.
  TempDir work;
  const pid_t pid =
      testing::Spawn({QUARNDB_CLI_BIN, "backup", "--dated", "-o", loc, "--addr", fake.address()},
                     {"", work / "out", work / "err"});
  bool open = false;
  for (int i = 0; i < 200 && !open; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open = !store.Control().at("openUploads").empty();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a part or two more
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(open) << testing::ReadAll(work / "err");
  nextSecond();
  // The third, complete.
  ASSERT_EQ(Cli({"backup", "--dated", "-o", loc, "--addr", fake.address(), "-q", "Quick"}).status,
            0);
  const std::vector<std::string> dated = subs();
  ASSERT_EQ(dated.size(), 3u);

  Outcome v = Cli({"verify", loc + "/" + dated[1]});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("Slow.zip: an upload left open since "), std::string::npos) << v.err;

  Outcome young = Cli({"prune", loc, "--keep-last", "1"});
  ASSERT_EQ(young.status, 0) << young.err;
  EXPECT_EQ(subs(), std::vector<std::string>{dated[2]}) << young.out;
  EXPECT_TRUE(store.Control().at("aborts").empty());

  store.Set("ageUploads=7200");  // begun two hours ago
  Outcome dry =
      Cli({"prune", loc, "--keep-last", "1", "--dry-run", "--abort-uploads-older-than", "1h"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would abort the upload of " + loc + "/" + dated[1] + "/Slow.zip"),
            std::string::npos)
      << dry.out;
  EXPECT_TRUE(store.Control().at("aborts").empty());
  Outcome p = Cli({"prune", loc, "--keep-last", "1", "--abort-uploads-older-than", "1h"});
  ASSERT_EQ(p.status, 0) << p.err;
  const nlohmann::json stats = store.Control();
  ASSERT_EQ(stats.at("aborts").size(), 1u) << stats.dump();
  EXPECT_EQ(stats.at("aborts")[0].get<std::string>(), "/backups/daily/" + dated[1] + "/Slow.zip");
  EXPECT_TRUE(stats.at("openUploads").empty());
  EXPECT_EQ(subs(), std::vector<std::string>{dated[2]});
}

// A completion the store did whose answer was lost (the connection closed): the retry finds the
// upload gone (NoSuchUpload), the object under the name is confirmed to be the one written, and
// the backup is complete.
TEST(CliS3, LostCompletionAnswerIsConfirmed) {
  START_STORE(store);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  const std::string big = ServeBigAndSmall(fake);
  store.Set("dropCompletions=1");
  const std::string where = "s3://backups/lost";
  Outcome b = Cli({"backup", "-o", where, "--addr", fake.address(), "-q", "Big"});
  ASSERT_EQ(b.status, 0) << b.err;
  const nlohmann::json stats = store.Control();
  EXPECT_EQ(stats.at("droppedCompletions").get<int>(), 1) << stats.dump();
  EXPECT_TRUE(stats.at("openUploads").empty()) << stats.dump();
  auto bucket = Bucket(where);
  ASSERT_TRUE(bucket);
  auto m = cli::ManifestOf(*bucket);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_TRUE((*m)->complete());
  const cli::ManifestEntry* e = (*m)->Find("Big.zip");
  ASSERT_NE(e, nullptr);
  cli::Sha256 sha;
  sha.Update(big);
  EXPECT_EQ(e->sha256, sha.FinalHex());
  EXPECT_EQ(e->size, static_cast<int64_t>(big.size()));
}

// Restore from a bucket sends what it checked: an object replaced after the check (while the
// server holds its answer to ListDBs, which comes after it) is refused before the server keeps
// anything.
TEST(CliS3, RestoreRefusesAnObjectReplacedAfterItsCheck) {
  START_STORE(store);
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string where = "s3://backups/once";
  ASSERT_EQ(Cli({"backup", "-o", where, "--addr", Addr(*srv), "-q", "OrbSync"}).status, 0);
  auto bucket = Bucket(where);
  ASSERT_TRUE(bucket);
  auto checked = bucket->Get("OrbSync.zip");
  ASSERT_TRUE(checked.ok() && checked->has_value());
  std::string other = **checked;
  other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x55);

  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  fake.SetDelay("ListDBs", std::chrono::seconds(2));
  Outcome r;
  std::thread t([&] {
    r = Cli({"restore", where + "/OrbSync.zip", "--db", "Copy", "--addr", fake.address()});
  });
  for (int i = 0; i < 3000 && fake.Requests("ListDBs").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(bucket->Put("OrbSync.zip", other));
  t.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not restored"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quarndb
