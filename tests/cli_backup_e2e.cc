// The command line's backups as an operator leaves them running, to a directory: encrypted in
// the age format (against the reference tool `age`, both ways), dated and pruned, reporting to a
// metrics file checked by `promtool`. quarndb-server runs in this process on an ephemeral port.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/age.h"
#include "cli/archive.h"
#include "cli/manifest.h"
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

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `cmd` in a shell; its exit status, and what it wrote to both streams in `*output`.
int Shell(const std::string& cmd, std::string* output = nullptr) {
  TempDir t;
  const std::string out = t / "out";
  const int rc = std::system((cmd + " >" + out + " 2>&1").c_str());
  if (output) *output = testing::ReadAll(out);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A key pair made by age-keygen: the identity file and its recipient.
struct KeyPair {
  std::string file, recipient;
};

KeyPair Keygen(const std::string& path) {
  EXPECT_EQ(Shell("age-keygen -o " + path), 0);
  const std::string text = testing::ReadAll(path);
  const size_t at = text.find("# public key: ");
  EXPECT_NE(at, std::string::npos) << text;
  return {path, text.substr(at + 14, text.find('\n', at) - at - 14)};
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

#define NEED(tool) \
  if (!Have(tool)) GTEST_SKIP() << tool " is not installed (make deps)"

// Archives written by backup -r open with `age -d -i` and hold sound zip files; archives that
// `age -r` encrypted restore with restore -i, giving the same documents. Nothing unencrypted is
// stored, and verify checks encrypted archives by their manifest without a key and whole with
// one.
TEST(CliBackup, AgeBothWaysWithTheReferenceTool) {
  NEED("age");
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
  const KeyPair a = Keygen(work / "a.key"), b = Keygen(work / "b.key");
  testing::WriteFile(work / "recipients.txt",
                     "# the second operator\n\n" + b.recipient + "\n# end\n");

  const std::string dir = work / "enc";
  Outcome bk =
      Cli({"backup", "-o", dir, "--addr", addr, "-r", a.recipient, "-R", work / "recipients.txt"});
  ASSERT_EQ(bk.status, 0) << bk.err;
  auto m = cli::ReadManifest(dir + "/manifest.json");
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->databases.size(), 5u);
  std::set<std::string> want = {"manifest.json"};
  for (const cli::ManifestEntry& e : m->databases) {
    EXPECT_TRUE(e.file.ends_with(".zip.age")) << e.file;
    EXPECT_EQ(e.size, static_cast<int64_t>(fs::file_size(dir + "/" + e.file))) << e.file;
    want.insert(e.file);
  }
  EXPECT_EQ(FilesIn(dir), want);  // no .zip, no .part: nothing in the clear

  for (const cli::ManifestEntry& e : m->databases) {
    SCOPED_TRACE(e.file);
    for (const KeyPair& k : {a, b}) {
      const std::string out = work / (e.db + ".zip");
      std::string said;
      ASSERT_EQ(Shell("age -d -i " + k.file + " -o " + out + " " + dir + "/" + e.file, &said), 0)
          << said;
      auto contents = cli::CheckArchive(out);
      EXPECT_TRUE(contents.ok()) << contents.error().message();
      fs::remove(out);
    }
  }

  Outcome sealed = Cli({"verify", dir});
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(Count(sealed.out, "ok (encrypted"), 5u) << sealed.out;
  Outcome opened = Cli({"verify", dir, "-i", b.file});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(Count(opened.out, " collection"), 5u) << opened.out;

  // The other way: plain archives encrypted by the tool, restored into new databases.
  const std::string plain = work / "plain";
  ASSERT_EQ(Cli({"backup", "-o", plain, "--addr", addr, "-q"}).status, 0);
  auto pm = cli::ReadManifest(plain + "/manifest.json");
  ASSERT_TRUE(pm.ok());
  for (const cli::ManifestEntry& e : pm->databases) {
    SCOPED_TRACE(e.file);
    const std::string sealedFile = work / (e.file + ".age");
    std::string said;
    ASSERT_EQ(
        Shell("age -r " + a.recipient + " -o " + sealedFile + " " + plain + "/" + e.file, &said), 0)
        << said;
    Outcome no = Cli({"restore", sealedFile, "--db", e.db + "Copy", "--addr", addr});
    EXPECT_EQ(no.status, 2);
    EXPECT_NE(no.err.find("-i IDENTITY_FILE"), std::string::npos) << no.err;
    Outcome r = Cli({"restore", sealedFile, "--db", e.db + "Copy", "-i", a.file, "--addr", addr});
    ASSERT_EQ(r.status, 0) << r.err;
    auto contents = cli::CheckArchive(plain + "/" + e.file);
    ASSERT_TRUE(contents.ok());
    for (const std::string& coll : contents->collections) {
      Outcome orig = Cli({"find", e.db, coll, "--envelope", "--sort", "_id", "--addr", addr});
      Outcome copy =
          Cli({"find", e.db + "Copy", coll, "--envelope", "--sort", "_id", "--addr", addr});
      EXPECT_EQ(copy.out, orig.out) << coll;
    }
  }
}

// An encrypted archive that was cut short, changed in a chunk or in its header, or is opened
// with another key: restore exits 1 with one line naming the file and no key material, and the
// database is not created; verify -i reports the same fault.
TEST(CliBackup, DamagedEncryptedArchiveRestoresNothing) {
  NEED("age");
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
  const KeyPair k = Keygen(work / "k.key"), other = Keygen(work / "other.key");
  testing::WriteFile(k.file + ".pub", k.recipient + "\n");
  const std::string dir = work / "enc";
  ASSERT_EQ(Cli({"backup", "-o", dir, "--addr", addr, "-r", k.recipient, "-q"}).status, 0);
  auto m = cli::ReadManifest(dir + "/manifest.json");
  ASSERT_TRUE(m.ok());
  const cli::ManifestEntry e = m->databases[0];
  const std::string good = testing::ReadAll(dir + "/" + e.file);
  const size_t payload = good.find("\n---") + 48 + 16;
  ASSERT_GT(good.size(), payload + 32);
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
    std::string says;
  };
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() - 7), k.file, "damaged or changed"},
      {"changed chunk", flip(payload + 10), k.file, "damaged or changed"},
      {"changed header", flip(good.find("\n---") - 3), k.file, ""},
      {"other identity", good, other.file, "none of the identities"},
  };
  const std::string secret = testing::ReadAll(k.file);
  const std::string secretKey = secret.substr(secret.find("AGE-SECRET-KEY-"), 74);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = work / ("case" + std::to_string(i) + ".zip.age");
    const std::string db = "Fresh" + std::to_string(i++);
    testing::WriteFile(file, c.bytes);
    Outcome r = Cli({"restore", file, "--db", db, "-i", c.key, "--addr", addr});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, file), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secretKey.substr(15, 16)), std::string::npos) << r.err;
    EXPECT_EQ(Cli({"dbs", "--addr", addr}).out.find(db), std::string::npos);
    Outcome v = Cli({"verify", file, "-i", c.key});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(Count(v.err, "\n"), 1u) << v.err;
  }
  // Databases named after a recipient are databases, not more recipients.
  Outcome one = Cli({"backup", "-o", work / "one", "--addr", addr, "-r", k.recipient, "-R",
                     k.file + ".pub", "OrbSync", "-q"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(FilesIn(work / "one"), (std::set<std::string>{"OrbSync.zip.age", "manifest.json"}));

  // Garbage instead of a recipient, a missing identity file: usage errors before anything.
  Outcome badR = Cli({"backup", "-o", work / "x", "--addr", addr, "-r", "age1nope"});
  EXPECT_EQ(badR.status, 2);
  EXPECT_NE(badR.err.find("age1nope"), std::string::npos) << badR.err;
  EXPECT_FALSE(fs::exists(work / "x"));
  Outcome noI = Cli({"verify", dir, "-i", work / "missing.key"});
  EXPECT_EQ(noI.status, 2);
  EXPECT_NE(noI.err.find("missing.key"), std::string::npos) << noI.err;
}

// Dated backups of a directory pruned to the newest two complete ones: older complete ones and
// unfinished ones older than the newest complete one go, an unfinished one newer than every
// complete one and what is not a dated backup stay; --dry-run only tells.
TEST(CliBackup, DatedBackupsPruned) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  TempDir work;
  const std::string loc = work / "daily";
  Outcome b = Cli({"backup", "--dated", "-o", loc, "--addr", Addr(*srv), "-q"});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::set<std::string> made = FilesIn(loc);
  ASSERT_EQ(made.size(), 1u);
  const std::string now = *made.begin();
  EXPECT_TRUE(cli::ReadManifest(loc + "/" + now + "/manifest.json").ok());

  // Older and newer backups beside it, made from it.
  auto copy = [&](const std::string& name, bool finished) {
    fs::copy(loc + "/" + now, loc + "/" + name, fs::copy_options::recursive);
    if (finished) return;
    auto m = cli::ReadManifest(loc + "/" + name + "/manifest.json");
    ASSERT_TRUE(m.ok());
    m->ended.clear();
    testing::WriteFile(loc + "/" + name + "/manifest.json", cli::ManifestJSON(*m));
  };
  copy("2026-01-01T00-00-00Z", true);
  copy("2026-01-01T12-00-00Z", false);
  copy("2026-01-02T00-00-00Z", true);
  copy("2099-01-01T00-00-00Z", false);  // still running, say
  fs::create_directories(loc + "/notes");

  Outcome dry = Cli({"prune", loc, "--keep-last", "2", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Count(dry.out, "would remove "), 2u) << dry.out;
  EXPECT_EQ(FilesIn(loc).size(), 6u);

  Outcome p = Cli({"prune", loc, "--keep-last", "2"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(FilesIn(loc),
            (std::set<std::string>{now, "2026-01-02T00-00-00Z", "2099-01-01T00-00-00Z", "notes"}))
      << p.out;
  EXPECT_NE(p.out.find("2 complete backups kept, 2 removed"), std::string::npos) << p.out;

  Outcome zero = Cli({"prune", loc, "--keep-last", "0"});
  EXPECT_EQ(zero.status, 2);
}

// Dated runs one right after the other each get a new directory of their own, named as the
// default -o directory is after "backup-", and prune sees every one of them.
TEST(CliBackup, DatedRunsInOneSecondDoNotCollide) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  TempDir work;
  const std::string loc = work / "daily";
  for (int i = 0; i < 3; ++i) {
    Outcome b = Cli({"backup", "--dated", "-o", loc, "--addr", Addr(*srv), "-q", "OrbSync"});
    ASSERT_EQ(b.status, 0) << b.err;
  }
  const std::set<std::string> made = FilesIn(loc);
  ASSERT_EQ(made.size(), 3u);
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z(-\d\d)?)");
  for (const std::string& name : made) EXPECT_TRUE(std::regex_match(name, form)) << name;
  Outcome p = Cli({"prune", loc, "--keep-last", "1", "--dry-run"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("1 complete backup kept, 2 to remove"), std::string::npos) << p.out;
  // The default directory has the same form.
  Outcome d = Cli({"backup", "--addr", Addr(*srv), "OrbSync"});
  ASSERT_EQ(d.status, 0) << d.err;
  std::smatch m;
  const std::regex dir(R"(to (backup-\S+) in )");
  ASSERT_TRUE(std::regex_search(d.out, m, dir)) << d.out;
  EXPECT_TRUE(std::regex_match(m[1].str().substr(7), form)) << d.out;
  fs::remove_all(m[1].str());
}

// The metrics file after a successful run and after a failed one: valid for promtool, written
// whole (no part left beside it), the failure keeping the time of the last success.
TEST(CliBackup, MetricsFileOnSuccessAndFailure) {
  NEED("promtool");
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  TempDir work;
  const std::string prom = work / "quarndb_backup.prom";
  Outcome ok =
      Cli({"backup", "-o", work / "one", "--addr", Addr(*srv), "--metrics-file", prom, "-q"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  std::string said;
  EXPECT_EQ(Shell("promtool check metrics < " + prom, &said), 0) << said;
  const std::string first = testing::ReadAll(prom);
  EXPECT_NE(first.find("quarndb_backup_success{location=\"" + std::string(work / "one") + "\"} 1"),
            std::string::npos)
      << first;
  EXPECT_EQ(Count(first, "quarndb_backup_database_bytes{"), 5u) << first;
  for (const char* name : {"quarndb_backup_last_success_timestamp_seconds{",
                           "quarndb_backup_duration_seconds{", "quarndb_backup_bytes{"}) {
    EXPECT_NE(first.find(name), std::string::npos) << name;
  }
  const size_t at = first.find("quarndb_backup_last_success_timestamp_seconds{");
  const std::string lastSuccess = first.substr(at, first.find('\n', at) - at);

  Outcome bad = Cli({"backup", "-o", work / "two", "--addr", Addr(*srv), "--metrics-file", prom,
                     "NoSuchDatabase"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(Shell("promtool check metrics < " + prom, &said), 0) << said;
  const std::string second = testing::ReadAll(prom);
  EXPECT_NE(second.find("quarndb_backup_success{location=\"" + std::string(work / "two") + "\"} 0"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find(lastSuccess.substr(0, lastSuccess.find('{'))), std::string::npos);
  EXPECT_NE(second.find(lastSuccess.substr(lastSuccess.rfind(' '))), std::string::npos) << second;
  EXPECT_EQ(FilesIn(work.path()), (std::set<std::string>{"one", "two", "quarndb_backup.prom"}));
}

// A backup that fails, for a database not on the server or for one whose stream breaks in the
// middle, ends with a manifest naming what it lacks: verify fails it, and prune neither counts
// it among the complete backups it keeps nor removes the good one because of it.
TEST(CliBackup, FailedBackupIsNeverComplete) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"Whole", "Broken"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  fake.SetStream("BackupDB", "Whole", {{"a whole archive"}});
  fake.SetStream("BackupDB", "Broken",
                 {{"half an archive"}, {}, grpc::Status(grpc::StatusCode::INTERNAL, "lost")});
  TempDir work;
  const std::string loc = work / "daily";
  // Each run renamed to a time of its own, as runs on different days would be.
  auto run = [&](std::vector<std::string> args, int status, const std::string& as) {
    const std::set<std::string> before = fs::exists(loc) ? FilesIn(loc) : std::set<std::string>{};
    Outcome b = Cli(args);
    EXPECT_EQ(b.status, status) << b.err;
    std::set<std::string> made = FilesIn(loc);
    for (const std::string& n : before) made.erase(n);
    ASSERT_EQ(made.size(), 1u);
    fs::rename(loc + "/" + *made.begin(), loc + "/" + as);
  };
  const std::string good = "2026-01-01T00-00-00Z", missing = "2026-01-02T00-00-00Z",
                    broken = "2026-01-03T00-00-00Z";
  run({"backup", "--dated", "-o", loc, "--addr", Addr(*srv), "-q"}, 0, good);
  run({"backup", "--dated", "-o", loc, "--addr", Addr(*srv), "-q", "OrbSync", "NoSuchDb"}, 1,
      missing);
  run({"backup", "--dated", "-o", loc, "--addr", fake.address(), "-q"}, 1, broken);

  const struct {
    std::string dir, lacks, has;
  } failed[] = {{missing, "NoSuchDb", "OrbSync.zip"}, {broken, "Broken", "Whole.zip"}};
  for (const auto& f : failed) {
    SCOPED_TRACE(f.dir);
    auto m = cli::ReadManifest(loc + "/" + f.dir + "/manifest.json");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_FALSE(m->ended.empty());
    EXPECT_EQ(m->failed, std::vector<std::string>{f.lacks});
    EXPECT_FALSE(m->complete());
    ASSERT_EQ(m->databases.size(), 1u);
    EXPECT_EQ(m->databases[0].file, f.has);
    Outcome v = Cli({"verify", loc + "/" + f.dir});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("database " + f.lacks + ": missing, the backup failed for it"),
              std::string::npos)
        << v.err;
  }
  EXPECT_EQ(Cli({"verify", loc + "/" + good, "-q"}).status, 0);

  Outcome p = Cli({"prune", loc, "--keep-last", "1"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(FilesIn(loc), (std::set<std::string>{good, missing, broken})) << p.out;
  EXPECT_NE(p.out.find("1 complete backup kept, 0 removed"), std::string::npos) << p.out;

  // A failed backup older than a complete one goes, named for what it is.
  fs::copy(loc + "/" + missing, loc + "/2025-12-31T00-00-00Z", fs::copy_options::recursive);
  p = Cli({"prune", loc, "--keep-last", "1"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("2025-12-31T00-00-00Z (failed, older than the newest complete backup)"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(FilesIn(loc), (std::set<std::string>{good, missing, broken}));
}

// A secret key given where a recipient, a file name or a database name belongs: refused, and no
// part of it in anything the command wrote (its two streams, the metrics file, a manifest).
TEST(CliBackup, NoSecretInAnyOutput) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
  util::Result<cli::age::Identity> id = cli::age::NewIdentity();
  ASSERT_TRUE(id.ok());
  const std::string secret = cli::age::FormatIdentity(*id);
  const std::string pub = cli::age::FormatRecipient(*id->ToRecipient());
  std::string lower = secret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // As age-keygen writes it: the key on line 3.
  const std::string keyFile = work / "k.key";
  testing::WriteFile(
      keyFile, "# created: 2026-12-18T12:00:00Z\n# public key: " + pub + "\n" + secret + "\n");
  ASSERT_EQ(Cli({"backup", "-o", work / "plain", "--addr", addr, "-q", "OrbSync"}).status, 0);
  const std::string archive = work / "plain/OrbSync.zip";
  const std::string prom = work / "backup.prom";
  const std::string out = work / "out";

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"identity file as recipients file",
       {"backup", "-o", out, "-R", keyFile},
       keyFile + ": line 3 is an identity (a secret key), not a recipient; give its public key, "
                 "age-keygen -y prints it"},
      {"identity as recipient", {"backup", "-o", out, "-r", secret}, "an identity (a secret key)"},
      {"lower-case identity as recipient", {"backup", "-o", out, "-r", lower}, "a secret key"},
      {"identity as database", {"backup", "-o", out, "-r", pub, secret}, "a secret key"},
      {"identity as recipients file name", {"backup", "-o", out, "-R", secret}, "a secret key"},
      {"identity as identity file name", {"verify", archive, "-i", secret}, "a secret key"},
      {"identity as restore's identity file", {"restore", archive, "-i", secret}, "a secret key"},
  };
  const std::string body = secret.substr(16);  // after "AGE-SECRET-KEY-1"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (args[0] != "verify") {
      for (const char* a : {"--addr", addr.c_str()}) args.push_back(a);
    }
    if (args[0] == "backup") {
      args.push_back("--metrics-file");
      args.push_back(prom);
    }
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
    std::string written =
        o.out + o.err + testing::ReadAll(prom) + testing::ReadAll(out + "/manifest.json");
    for (char& ch : written) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (size_t at = 0; at + 8 <= body.size(); ++at) {
      ASSERT_EQ(written.find(body.substr(at, 8)), std::string::npos) << written;
    }
    fs::remove_all(out);
    fs::remove(prom);
  }
}

// Restore sends what it checked: an archive replaced under its name after the check is not
// what is sent (the file stays open), and one rewritten in place is refused before the server
// keeps anything. The server holds its answer to ListDBs, which comes after the check, while
// the archive is changed.
TEST(CliBackup, RestoreSendsWhatItChecked) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  TempDir work;
  ASSERT_EQ(Cli({"backup", "-o", work / "b", "--addr", Addr(*srv), "-q", "OrbSync"}).status, 0);
  const std::string archive = work / "b/OrbSync.zip";
  const std::string checked = testing::ReadAll(archive);
  std::string other = checked;
  other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x55);

  const struct {
    const char* name;
    std::function<void()> change;
    int status;
  } cases[] = {
      {"replaced",
       [&] {
         testing::WriteFile(work / "new.zip", other);
         fs::rename(work / "new.zip", archive);
       },
       0},
      {"rewritten in place", [&] { testing::WriteFile(archive, other); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(work / "orig.zip", checked);
    fs::rename(work / "orig.zip", archive);
    testing::FakeServer fake;
    ASSERT_TRUE(fake.started());
    fake.SetDelay("ListDBs", std::chrono::seconds(2));
    Outcome r;
    std::thread t([&] { r = Cli({"restore", archive, "--db", "Copy", "--addr", fake.address()}); });
    for (int i = 0; i < 3000 && fake.Requests("ListDBs").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.change();
    t.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string sent;
    for (const RestoreReq& req : fake.RequestsOf<RestoreReq>("RestoreDB")) sent += req.bakfile();
    if (c.status == 0) {
      EXPECT_TRUE(sent == checked) << sent.size() << " bytes sent";
    } else {
      EXPECT_NE(r.err.find(archive + ": not restored: changed since it was checked"),
                std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
}  // namespace quarndb
