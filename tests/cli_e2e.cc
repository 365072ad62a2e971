// The operator's command line end to end: RunCli against quarndb-server in this process
// (plaintext and mutual TLS, on ephemeral ports), the scripted fake server where a backup must
// fail or stall, and the quarndb binary itself where it is killed in the middle of a backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/archive.h"
#include "cli/cli.h"
#include "cli/manifest.h"
#include "server/server.h"
#include "tests/certs.h"
#include "tests/fakeserver.h"
#include <quarndb/client/client.h>

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome Cli(std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), "quarndb");
  std::ostringstream out, err;
  Outcome o;
  o.status = cli::RunCli(args, {out, err, terminal});
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::unique_ptr<server::Server> StartServer(const std::string& seed = QUARNDB_DEMO_SEED,
                                            const std::string& tls_dir = "") {
  server::ServerOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.seed = seed;
  opt.tls_dir = tls_dir;
  opt.log_level = server::LogLevel::kOff;
  auto srv = server::Server::Start(opt);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

std::string Addr(const server::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// Every collection of every archive in a backup directory, as "db/coll".
std::vector<std::pair<std::string, std::string>> Collections(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  auto m = cli::ReadManifest(dir + "/manifest.json");
  EXPECT_TRUE(m.ok()) << m.error().message();
  if (!m.ok()) return out;
  for (const cli::ManifestEntry& e : m->databases) {
    auto c = cli::CheckArchive(dir + "/" + e.file);
    EXPECT_TRUE(c.ok()) << e.file;
    if (!c.ok()) continue;
    for (const std::string& coll : c->collections) out.emplace_back(e.db, coll);
  }
  return out;
}

// The envelopes of every collection listed, in _id order.
std::map<std::string, std::string> Snapshot(
    const std::vector<std::string>& global,
    const std::vector<std::pair<std::string, std::string>>& colls) {
  std::map<std::string, std::string> out;
  for (const auto& [db, coll] : colls) {
    std::vector<std::string> args = {"find", db, coll, "--envelope", "--sort", "_id"};
    args.insert(args.end(), global.begin(), global.end());
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, 0) << o.err;
    out[db + "/" + coll] = o.out;
  }
  return out;
}

TEST(Cli, HelpOfEverySubcommand) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;  // an option or argument of its own
  };
  const Case cases[] = {{{"--help"}, "backup"},         {{"ping", "--help"}, "round-trip"},
                        {{"dbs", "-h"}, "one name"},    {{"backup", "--help"}, "--jobs"},
                        {{"verify", "--help"}, "SHA"},  {{"restore", "--help"}, "--force"},
                        {{"find", "--help"}, "--where"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("Usage"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(c.mentions), std::string::npos) << o.out;
    for (const char* global : {"--addr", "--tls-dir", "--timeout", "--quiet"}) {
      EXPECT_NE(o.out.find(global), std::string::npos) << global;
    }
  }
  // The help lists only subcommands that work.
  Outcome top = Cli({"--help"});
  for (const char* absent : {"import", "export", "watch", "get "}) {
    EXPECT_EQ(top.out.find(absent), std::string::npos) << absent;
  }
}

TEST(Cli, ExitStatuses) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  // A port nothing listens on: bind one, note it, close it.
  const std::string closed = [] {
    testing::FakeServer s;
    return s.address();
  }();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the one error line; empty: no error output
  };
  const Case cases[] = {
      {{}, 2, "subcommand"},
      {{"frobnicate"}, 2, "unknown subcommand \"frobnicate\""},
      {{"get", "OrbSync", "Jobs", "1"}, 2, "unknown subcommand \"get\""},
      {{"ping", "--timeout", "soon"}, 2, "invalid duration \"soon\""},
      {{"ping", "--addr", "no-port"}, 2, "invalid address \"no-port\""},
      {{"find", "OrbSync"}, 2, "coll"},
      {{"find", "OrbSync", "Jobs", "--where", "{\"fld\":"}, 2, "--where"},
      {{"find", "OrbSync", "Jobs", "--desc"}, 2, "--sort"},
      {{"find", "OrbSync", "Jobs", "--all", "--any"}, 2, "excludes"},
      {{"find", "OrbSync", "Jobs", "--limit", "-1"}, 2, "--limit"},
      {{"backup", "-j", "0"}, 2, "--jobs"},
      {{"ping", "--addr", closed}, 1, closed},
      {{"dbs", "--addr", closed, "--timeout", "2s"}, 1, closed},
      {{"verify", "/nonexistent/backup"}, 1, "/nonexistent/backup"},
      {{"restore", "/nonexistent/x.zip", "--addr", addr}, 1, "/nonexistent/x.zip"},
      {{"find", "NoSuchDB", "Coll", "--addr", addr}, 1, "database NoSuchDB: not found"},
      {{"ping", "--addr", addr}, 0, ""},
      {{"--addr", addr, "dbs"}, 0, ""},
      {{"find", "OrbMetadata", "VirtualSites", "--addr", addr}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }

  // Output of the working ones, and the address taken from the environment.
  setenv("QUARNDB_ADDR", addr.c_str(), 1);
  Outcome ping = Cli({"ping"});
  unsetenv("QUARNDB_ADDR");
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_NE(ping.out.find(addr + ": server "), std::string::npos) << ping.out;
  EXPECT_NE(ping.out.find(" ms\n"), std::string::npos) << ping.out;
  EXPECT_EQ(Cli({"ping", "-q", "--addr", addr}).out, "");
  Outcome dbs = Cli({"dbs", "--addr", addr});
  EXPECT_NE(dbs.out.find("OrbMetadata\nOrbSync\n"), std::string::npos) << dbs.out;
}

TEST(Cli, FindConditionsSortAndPaging) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  auto ids = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"find", "OrbMetadata", "VirtualSites", "--addr", addr});
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string out;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      out += nlohmann::json::parse(line).at("_id").get<std::string>() + " ";
    }
    return out;
  };
  EXPECT_EQ(ids({"--sort", "_id"}), "a1b2c3 d4e5f6 g7h8i9 ");
  EXPECT_EQ(ids({"--sort", "_id", "--desc"}), "g7h8i9 d4e5f6 a1b2c3 ");
  EXPECT_EQ(ids({"--where", R"({"fld":"autoStart","op":"$eq","val":true})", "--sort", "_id"}),
            "a1b2c3 d4e5f6 ");
  EXPECT_EQ(
      ids({"--any", "--sort", "name", "--where",
           R"([{"fld":"_id","op":"$eq","val":"g7h8i9"},{"fld":"_id","op":"$eq","val":"a1b2c3"}])"}),
      "g7h8i9 a1b2c3 ");
  EXPECT_EQ(
      ids({"--where",
           R"([{"fld":"_id","op":"$eq","val":"g7h8i9"},{"fld":"_id","op":"$eq","val":"a1b2c3"}])"}),
      "");
  EXPECT_EQ(Count(ids({"--limit", "2"}), " "), 2u);
  Outcome env =
      Cli({"find", "OrbMetadata", "VirtualSites", "--addr", addr, "--envelope", "--limit", "1"});
  auto j = nlohmann::json::parse(env.out);
  EXPECT_TRUE(j.contains("meta") && j.contains("doc")) << env.out;
}

// backup -> verify -> drop -> restore -> find gives the same documents, metadata included.
// `global` are the connection options of the command line, `copts` those of the test's own
// client, which drops the databases.
void RoundTrip(const std::vector<std::string>& global,
               const std::vector<client::ClientOption>& copts) {
  TempDir work;
  const std::string dir = work / "bak";
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), global.begin(), global.end());
    return Cli(args);
  };
  Outcome b = with({"backup", "-o", dir});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("backed up 5 of 5 databases"), std::string::npos) << b.out;
  EXPECT_EQ(b.err, "");  // not a terminal: no progress line
  Outcome v = with({"verify", dir});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(Count(v.out, ": ok ("), 5u) << v.out;

  auto m = cli::ReadManifest(dir + "/manifest.json");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->ended.empty());
  EXPECT_FALSE(m->serverVersion.empty());
  ASSERT_EQ(m->databases.size(), 5u);
  const auto colls = Collections(dir);
  ASSERT_GE(colls.size(), 5u);
  const auto before = Snapshot(global, colls);

  // The databases are there: restore refuses to replace their documents.
  const std::string first = dir + "/" + m->databases[0].file;
  Outcome refused = with({"restore", first});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("already has documents"), std::string::npos) << refused.err;

  auto cli = client::NewClient(copts);
  ASSERT_TRUE(cli.ok()) << cli.error().message();
  for (const cli::ManifestEntry& e : m->databases) ASSERT_FALSE((*cli)->DB(e.db)->Drop());
  EXPECT_EQ(with({"dbs"}).out, "");

  for (const cli::ManifestEntry& e : m->databases) {
    Outcome r = with({"restore", dir + "/" + e.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("into " + e.db), std::string::npos) << r.out;
  }
  EXPECT_EQ(Snapshot(global, colls), before);
  // With --force the refusal is lifted.
  EXPECT_EQ(with({"restore", first, "--force", "-q"}).status, 0);
}

TEST(Cli, BackupVerifyDropRestoreFindPlaintext) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  RoundTrip({"--addr", Addr(*srv)}, {client::ClientOptionsFromURL("quarndb://" + Addr(*srv))});
}

TEST(Cli, BackupVerifyDropRestoreFindMutualTLS) {
  TempDir certs;
  testing::MakeTestPKI(certs.path());
  auto srv = StartServer(QUARNDB_DEMO_SEED, certs.path());
  ASSERT_TRUE(srv);
  RoundTrip({"--addr", Addr(*srv), "--tls-dir", certs.path()},
            {client::ClientOptionsFromURL("quarndb://" + Addr(*srv)),
             client::WithTLSAuth(certs / "client.crt", certs / "client.key", certs / "ca.crt")});
  // Without the certificates the server cannot be used; with a missing file the error names it.
  Outcome plain = Cli({"ping", "--addr", Addr(*srv), "--timeout", "5s"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find(Addr(*srv)), std::string::npos) << plain.err;
  TempDir empty;
  Outcome nofiles = Cli({"ping", "--addr", Addr(*srv), "--tls-dir", empty.path()});
  EXPECT_EQ(nofiles.status, 1);
  EXPECT_NE(nofiles.err.find(empty.path()), std::string::npos) << nofiles.err;
}

// Eight databases of two collections each.
std::string WriteEightDatabaseSeed(const std::string& path) {
  nlohmann::json seed = nlohmann::json::object();
  for (int d = 0; d < 8; ++d) {
    nlohmann::json db;
    for (const char* coll : {"items", "notes"}) {
      nlohmann::json docs = nlohmann::json::array();
      for (int i = 0; i < 50; ++i) {
        docs.push_back({{"_id", std::string(coll) + std::to_string(i)}, {"db", d}, {"i", i}});
      }
      db[coll] = docs;
    }
    seed["Db" + std::to_string(d)] = db;
  }
  testing::WriteFile(path, seed.dump());
  return path;
}

TEST(Cli, BackupEightDatabasesFourAtATime) {
  TempDir work;
  auto srv = StartServer(WriteEightDatabaseSeed(work / "seed.json"));
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  // On a terminal the progress line is drawn on the error stream, and nothing else is.
  Outcome b = Cli({"backup", "-j", "4", "-o", work / "bak", "--addr", addr}, true);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("8/8 databases\n"), std::string::npos) << b.err;
  EXPECT_EQ(b.err.find("quarndb"), std::string::npos) << b.err;
  auto m = cli::ReadManifest(work / "bak/manifest.json");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->databases.size(), 8u);
  for (int d = 0; d < 8; ++d) {
    const cli::ManifestEntry& e = m->databases[static_cast<size_t>(d)];
    EXPECT_EQ(e.db, "Db" + std::to_string(d));
    auto digest = cli::DigestFile(work / ("bak/" + e.file), false);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest->size, e.size);
    EXPECT_EQ(digest->sha256, e.sha256);
    auto c = cli::CheckArchive(work / ("bak/" + e.file));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->documents, 100);
  }
  EXPECT_EQ(Cli({"verify", work / "bak"}).status, 0);

  // Named databases only, quietly; an unknown one fails alone.
  Outcome some = Cli({"backup", "-q", "-o", work / "some", "--addr", addr, "Db3", "Nope", "Db5"});
  EXPECT_EQ(some.status, 1);
  EXPECT_EQ(some.out, "");
  EXPECT_EQ(some.err, "quarndb backup: database Nope: not found on " + addr + "\n");
  EXPECT_TRUE(fs::exists(work / "some/Db3.zip") && fs::exists(work / "some/Db5.zip"));
  // A directory that is not empty is not written into.
  Outcome again = Cli({"backup", "-o", work / "some", "--addr", addr, "Db1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(work / "some/Db1.zip"));
}

TEST(Cli, VerifyFindsDamage) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  TempDir work;
  const std::string good = work / "good";
  ASSERT_EQ(Cli({"backup", "-q", "-o", good, "--addr", Addr(*srv)}).status, 0);
  const std::string victim = "OrbMetadata.zip";
  const std::string bytes = testing::ReadAll(good + "/" + victim);
  ASSERT_GT(bytes.size(), 200u);

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::string inDir;  // the fault named when the directory is verified
    std::string alone;  // when the archive alone is verified, without a manifest ("": ok)
    size_t ok;          // archives still found sound in the directory
  };
  const Case cases[] = {
      {"flipped byte",
       [&](const std::string& dir) {
         // A byte of the first entry's compressed data: past the local header (30 bytes, then
         // the name and the extra field, whose lengths are at offsets 26 and 28). A byte of the
         // headers' time fields would go unnoticed by the zip checks; the manifest catches it.
         std::string b = bytes;
         auto u16 = [&](size_t at) {
           return static_cast<size_t>(static_cast<unsigned char>(b[at])) |
                  static_cast<size_t>(static_cast<unsigned char>(b[at + 1])) << 8;
         };
         b[30 + u16(26) + u16(28) + 10] ^= 0x20;
         testing::WriteFile(dir + "/" + victim, b);
       },
       victim + ": SHA-256", "entry", 4},
      {"truncated",
       [&](const std::string& dir) {
         testing::WriteFile(dir + "/" + victim, bytes.substr(0, bytes.size() - 30));
       },
       victim + ": size", "not a valid zip archive", 4},
      {"missing", [&](const std::string& dir) { fs::remove(dir + "/" + victim); },
       victim + ": missing", "cannot", 4},
      {"left-over part file",
       [&](const std::string& dir) { testing::WriteFile(dir + "/Extra.zip.part", "x"); },
       "Extra.zip.part: unfinished", "", 5},
      {"not a zip",
       [&](const std::string& dir) { testing::WriteFile(dir + "/" + victim, "hello"); },
       victim + ": size", "not a valid zip archive", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = work / ("case-" + std::to_string(&c - cases));
    fs::copy(good, dir);
    c.damage(dir);
    Outcome v = Cli({"verify", dir});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("quarndb verify: " + c.inDir), std::string::npos) << v.err;
    EXPECT_EQ(Count(v.out, ": ok ("), c.ok) << v.out;

    // The archive alone, away from its manifest: the zip checks must find it themselves.
    const std::string lone = dir + "-alone.zip";
    std::error_code ec;
    fs::copy_file(dir + "/" + victim, lone, ec);
    Outcome a = Cli({"verify", lone});
    if (c.alone.empty()) {
      EXPECT_EQ(a.status, 0) << a.err;
    } else {
      EXPECT_EQ(a.status, 1);
      EXPECT_NE(a.err.find(c.alone), std::string::npos) << a.err;
      EXPECT_EQ(Count(a.err, "\n"), 1u) << a.err;
      // Restore checks first and sends nothing.
      Outcome r = Cli({"restore", lone, "--db", "Fresh", "--addr", Addr(*srv)});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("not restored"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(Cli({"dbs", "--addr", Addr(*srv)}).out.find("Fresh"), std::string::npos);

  // A line that is not a document envelope is named by entry and line.
  std::string lines =
      "{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"a\"}}\n{\"doc\":1}\n";
  const std::string odd = work / "odd.zip";
  {
    zip_t* z = zip_open(odd.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_buffer(z, lines.data(), lines.size(), 0);
    ASSERT_GE(zip_file_add(z, "Coll.jsonl", src, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  Outcome o = Cli({"verify", odd});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("entry Coll.jsonl, line 2: not a document envelope"), std::string::npos)
      << o.err;
}

TEST(Cli, RestoreIntoAnotherDatabaseAndChosenCollections) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
  ASSERT_EQ(Cli({"backup", "-q", "-o", work / "b", "--addr", addr, "OrbMetadata"}).status, 0);
  const std::string archive = work / "b/OrbMetadata.zip";
  auto c = cli::CheckArchive(archive);
  ASSERT_TRUE(c.ok());
  ASSERT_GE(c->collections.size(), 2u);
  const std::string coll = c->collections[1];

  Outcome missing =
      Cli({"restore", archive, "--db", "Copy", "--colls", coll + ",NoSuch", "--addr", addr});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("collection NoSuch is not in the archive"), std::string::npos);

  Outcome r = Cli({"restore", archive, "--db", "Copy", "--colls", coll, "--addr", addr});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cli({"find", "Copy", coll, "--addr", addr, "--sort", "_id"}).out,
            Cli({"find", "OrbMetadata", coll, "--addr", addr, "--sort", "_id"}).out);
  EXPECT_EQ(Cli({"find", "Copy", c->collections[0], "--addr", addr}).out, "");
  // The file name gives no database name: a usage error.
  fs::copy_file(archive, work / "plain.bin");
  EXPECT_EQ(Cli({"restore", work / "plain.bin", "--addr", addr}).status, 2);
}

// A database that fails does not stop the others; it leaves no file and no manifest entry.
TEST(Cli, BackupGoesOnPastAFailedDatabase) {
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"A", "B", "C"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  fake.SetStream("BackupDB", "A", {{"aaa"}});
  fake.SetStream("BackupDB", "B",
                 {{"half"}, {}, grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire")});
  fake.SetStream("BackupDB", "C", {{"c", "cc"}});
  TempDir work;
  Outcome o = Cli({"backup", "-o", work / "bak", "--addr", fake.address()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
  EXPECT_NE(o.err.find("quarndb backup: database B: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("disk on fire"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("backed up 2 of 3"), std::string::npos) << o.out;
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(work / "bak")) files.insert(e.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"A.zip", "C.zip", "manifest.json"}));
  auto m = cli::ReadManifest(work / "bak/manifest.json");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->databases.size(), 2u);
  EXPECT_EQ(m->databases[0].file, "A.zip");
  EXPECT_EQ(m->databases[0].size, 3);
  EXPECT_EQ(m->databases[1].file, "C.zip");
  EXPECT_EQ(testing::ReadAll(work / "bak/C.zip"), "ccc");
  EXPECT_FALSE(m->ended.empty());
}

// The binary killed in the middle of a backup: the finished archive and the manifest listing
// it, the unfinished one only as a ".part" file.
TEST(Cli, KilledBackupLeavesOnlyPartFilesUnlisted) {
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"Quick", "Slow"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  fake.SetStream("BackupDB", "Quick", {{"done"}});
  testing::StreamScript slow{{"first", "second"}};
  slow.delay = std::chrono::milliseconds(100);
  slow.repeat = 600;  // a minute of chunks
  fake.SetStream("BackupDB", "Slow", slow);
  TempDir work;
  const std::string dir = work / "bak";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen((work / "out").c_str(), "w", stdout) ||
        !freopen((work / "err").c_str(), "w", stderr)) {
      _exit(127);
    }
    execl(QUARNDB_CLI_BIN, QUARNDB_CLI_BIN, "backup", "-j", "2", "-o", dir.c_str(), "--addr",
          fake.address().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the quick archive is listed and the slow one has begun arriving.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto m = cli::ReadManifest(dir + "/manifest.json");
    std::error_code ec;
    ready = m.ok() && m->databases.size() == 1 && fs::file_size(dir + "/Slow.zip.part", ec) > 0;
  }
  kill(pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(ready) << testing::ReadAll(work / "err");
  ASSERT_TRUE(WIFSIGNALED(ws));

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"Quick.zip", "Slow.zip.part", "manifest.json"}));
  auto m = cli::ReadManifest(dir + "/manifest.json");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->databases.size(), 1u);
  EXPECT_EQ(m->databases[0].file, "Quick.zip");
  EXPECT_TRUE(m->ended.empty());
  Outcome v = Cli({"verify", dir});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("the backup did not finish"), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("Slow.zip.part: unfinished"), std::string::npos) << v.err;
}

}  // namespace
}  // namespace quarndb
