// The command line's backups as an operator leaves them running, to a directory: encrypted in
// the age format (against the reference tool `age`, both ways), dated and pruned, reporting to a
// metrics file checked by `promtool`. quarndb-server runs in this process on an ephemeral port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/age.h"
#include "cli/archive.h"
#include "cli/manifest.h"
#include "tests/certs.h"
#include "tests/clirun.h"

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

}  // namespace
}  // namespace quarndb
