// The operator's command line end to end: RunCli against quarndb-server in this process
// (plaintext and mutual TLS, on ephemeral ports), the scripted fake server where a backup must
// fail or stall, and the quarndb binary itself where it is killed in the middle of a backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "cli/archive.h"
#include "cli/cli.h"
#include "cli/manifest.h"
#include "server/archive/backup.h"
#include "server/archive/zipstream.h"
#include "server/server.h"
#include "tests/certs.h"
#include "tests/clirun.h"
#include "tests/fakeserver.h"
#include <quarndb/client/client.h>

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::Addr;
using testing::Cli;
using testing::Count;
using testing::Outcome;
using testing::StartServer;
using testing::TempDir;

std::string Describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

// The names in directory `dir`, sorted, each followed by a space.
std::string Files(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename());
  }
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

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
  const Case cases[] = {{{"--help"}, "backup"},
                        {{"ping", "--help"}, "round-trip"},
                        {{"dbs", "-h"}, "one name"},
                        {{"backup", "--help"}, "--jobs"},
                        {{"verify", "--help"}, "SHA"},
                        {{"restore", "--help"}, "--force"},
                        {{"find", "--help"}, "--where"},
                        {{"get", "--help"}, "--envelope"},
                        {{"import", "--help"}, "first bad line"},
                        {{"export", "--help"}, "FILE|-"},
                        {{"watch", "--help"}, "--event"},
                        {{"prune", "--help"}, "--keep-last"}};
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
  // The program's help lists every subcommand.
  Outcome top = Cli({"--help"});
  for (const char* sub : {"ping", "dbs", "backup", "verify", "restore", "find", "get", "import",
                          "export", "watch", "prune"}) {
    EXPECT_NE(top.out.find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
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
  TempDir work;
  const std::string kept = work / "kept.jsonl";
  testing::WriteFile(kept, "older\n");
  TempDir bak;  // a backup directory, given where one archive is expected
  testing::WriteFile(bak / "OrbSync.zip", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the one error line; empty: no error output
  };
  const Case cases[] = {
      {{}, 2, "subcommand"},
      {{"frobnicate"}, 2, "unknown subcommand \"frobnicate\""},
      {{"get", "OrbSync", "Jobs"}, 2, "id"},
      {{"watch", "OrbSync", "Jobs", "--event", "update"}, 2, "--event"},
      {{"import", "OrbSync"}, 2, "coll"},
      {{"ping", "--timeout", "soon"}, 2, "invalid duration \"soon\""},
      {{"ping", "--addr", "no-port"}, 2, "invalid address \"no-port\""},
      {{"find", "OrbSync"}, 2, "coll"},
      {{"find", "OrbSync", "Jobs", "--where", "{\"fld\":"}, 2, "--where"},
      {{"find", "OrbSync", "Jobs", "--desc"}, 2, "--sort"},
      {{"find", "OrbSync", "Jobs", "--all", "--any"}, 2, "excludes"},
      {{"find", "OrbSync", "Jobs", "--limit", "-1"}, 2, "--limit: -1 is out of range (0 or more)"},
      {{"find", "OrbSync", "Jobs", "--limit", "abc"}, 2, "--limit: \"abc\" is not a whole number"},
      {{"find", "OrbSync", "Jobs", "--skip", "99999999999999999999"}, 2, "--skip: 9999"},
      {{"backup", "-j", "0"}, 2, "--jobs: 0 is out of range (1 to 64)"},
      {{"prune", "x", "--keep-last", "7d"}, 2, "--keep-last: \"7d\" is not a whole number"},
      {{"prune", "x", "--keep-last", "1", "--abort-uploads-older-than", "1 day"},
       2,
       "--abort-uploads-older-than: invalid duration \"1 day\""},
      // An option of a subcommand put before its name.
      {{"-o", "x4", "backup"},
       2,
       "quarndb backup: -o goes after the subcommand's name: quarndb backup -o ..."},
      {{"--where={}", "find", "OrbSync", "Jobs"}, 2, "--where goes after the subcommand's name"},
      // A directory where an archive is expected: the archives in it are named.
      {{"restore", bak.path(), "--addr", addr}, 2, bak.path() + "/OrbSync.zip"},
      {{"restore", work.path() + "/", "--db", "X", "--addr", addr},
       2,
       "a directory; restore takes one archive (DB.zip), and there is none in it"},
      {{"ping", "--addr", closed}, 1, closed},
      {{"dbs", "--addr", closed, "--timeout", "2s"}, 1, closed},
      {{"verify", "/nonexistent/backup"}, 1, "/nonexistent/backup"},
      {{"restore", "/nonexistent/x.zip", "--addr", addr}, 1, "/nonexistent/x.zip"},
      {{"find", "NoSuchDB", "Coll", "--addr", addr}, 1, "database NoSuchDB: not found"},
      {{"get", "NoSuchDB", "Coll", "a1b2c3", "--addr", addr}, 1, "database NoSuchDB: not found"},
      {{"get", "OrbMetadata", "VirtualSites", "nope", "--addr", addr},
       1,
       "quarndb get: OrbMetadata/VirtualSites: document nope: not found"},
      {{"import", "Db", "Coll", "/nonexistent/in.jsonl", "--addr", addr},
       1,
       "/nonexistent/in.jsonl"},
      {{"import", "Db", "Coll", work.path(), "--addr", addr}, 1, work.path()},
      {{"export", "Db", "Coll", "/nonexistent/out.jsonl", "--addr", addr},
       1,
       "/nonexistent/out.jsonl"},
      // A failed export leaves an older file as it was.
      {{"export", "NoSuchDB", "Coll", kept, "--addr", addr}, 1, "database NoSuchDB: not found"},
      {{"watch", "OrbSync", "Jobs", "--addr", closed, "--timeout", "2s"}, 1, closed},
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
  EXPECT_EQ(testing::ReadAll(kept), "older\n");
  EXPECT_EQ(Count(Files(work.path()), " "), 1u) << Files(work.path());

  // get: the document as find prints it, or its envelope.
  Outcome get = Cli({"get", "OrbMetadata", "VirtualSites", "a1b2c3", "--addr", addr});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, Cli({"find", "OrbMetadata", "VirtualSites", "--addr", addr, "--where",
                          R"({"fld":"_id","op":"$eq","val":"a1b2c3"})"})
                         .out);
  EXPECT_EQ(nlohmann::json::parse(get.out).at("_id"), "a1b2c3");
  Outcome env = Cli({"get", "OrbMetadata", "VirtualSites", "a1b2c3", "--envelope", "--addr", addr});
  auto j = nlohmann::json::parse(env.out);
  EXPECT_TRUE(j.at("meta").contains("ts")) << env.out;
  EXPECT_EQ(j.at("doc").at("_id"), "a1b2c3");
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

// With --sort, skip and limit apply to the sorted documents, not to the server's order (here
// the order of storing, which is none of the sorted ones).
TEST(Cli, FindSortsBeforeSkipAndLimit) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  auto client = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr)});
  ASSERT_TRUE(client.ok());
  auto coll = (*client)->DB("P")->Collection("People");
  ASSERT_TRUE(coll.ok());
  for (const auto& [id, age] : {std::pair{"a", 30}, {"b", 20}, {"c", 10}, {"d", 40}}) {
    const std::string doc =
        R"({"_id":")" + std::string(id) + R"(","age":)" + std::to_string(age) + "}";
    ASSERT_TRUE((*coll)->SetJSON(WriteOptions(), doc).ok());
  }
  struct Case {
    std::vector<std::string> args;
    std::string want;  // identifiers in printed order; "N docs" where the order is the server's
  };
  const Case cases[] = {
      {{"--sort", "age"}, "c b a d "},
      {{"--sort", "age", "--limit", "1"}, "c "},
      {{"--sort", "age", "--desc", "--limit", "2"}, "d a "},
      {{"--sort", "age", "--skip", "1", "--limit", "2"}, "b a "},
      {{"--sort", "age", "--desc", "--skip", "3"}, "c "},
      {{"--sort", "age", "--skip", "4"}, ""},
      {{"--sort", "age", "--skip", "1", "--where", R"({"fld":"age","op":"$gt","val":15})"}, "a d "},
      {{"--skip", "1", "--limit", "2"}, "2 docs"},
      {{"--skip", "3"}, "1 docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    std::vector<std::string> args = {"find", "P", "People", "--addr", addr};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string ids;
    size_t n = 0;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line); ++n) {
      ids += nlohmann::json::parse(line).at("_id").get<std::string>() + " ";
    }
    EXPECT_EQ(c.want.ends_with("docs") ? std::to_string(n) + " docs" : ids, c.want) << o.out;
  }
}

// The lines of `text`, sorted.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// import of 100 000 lines, export: the same documents; those the server gave identifiers keep
// them when imported again.
TEST(Cli, ImportThenExportGivesTheSameDocuments) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer builds are unoptimized and many times slower: the same paths (many batches,
  // blank and CRLF lines) with a tenth of the documents.
  constexpr int kDocs = 10000;
#else
  constexpr int kDocs = 100000;
#endif
  std::string input;
  std::vector<std::string> withIds;
  for (int i = 0; i < kDocs; ++i) {
    std::string doc;
    if (i % (kDocs / 10) == 7) {
      doc = R"({"n":)" + std::to_string(i) + "}";  // the server gives it an _id
    } else if (i % 1000 == 3) {
      doc = R"({"_id":)" + std::to_string(i) + R"(,"tags":["a","\u00e9"],"sub":{"x":null}})";
    } else {
      doc = R"({"_id":"d)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
    }
    if (doc.find("_id") != std::string::npos) withIds.push_back(doc);
    input += doc + (i % 5000 == 1 ? "\r\n\n  \n" : "\n");  // CRLF and blank lines
  }
  input.pop_back();  // the last line has no end
  testing::WriteFile(work / "in.jsonl", input);

  const auto start = std::chrono::steady_clock::now();
  Outcome imp = Cli({"import", "Big", "Docs", work / "in.jsonl", "--addr", addr});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.out, "imported " + std::to_string(kDocs) + " documents into Big/Docs\n");
  std::cout << "import of " << kDocs
            << " lines: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";

  Outcome exp = Cli({"export", "Big", "Docs", work / "out.jsonl", "--addr", addr});
  ASSERT_EQ(exp.status, 0) << exp.err;
  EXPECT_EQ(exp.out, "exported " + std::to_string(kDocs) + " documents of Big/Docs to " +
                         work / "out.jsonl" + "\n");
  EXPECT_EQ(Files(work.path()), "in.jsonl out.jsonl ");  // no temporary file left
  const std::string exported = testing::ReadAll(work / "out.jsonl");
  std::vector<std::string> lines = SortedLines(exported);
  ASSERT_EQ(lines.size(), size_t{kDocs});
  // Documents that had an _id come back byte for byte; the others with the one given.
  std::vector<std::string> given;
  std::erase_if(lines, [&](const std::string& l) {
    const nlohmann::json id = nlohmann::json::parse(l).at("_id");
    if (!id.is_string() || id.get<std::string>().starts_with("d")) return false;
    given.push_back(l);
    return true;
  });
  std::sort(withIds.begin(), withIds.end());
  EXPECT_EQ(lines, withIds);
  ASSERT_EQ(given.size(), 10u);
  for (const std::string& g : given) EXPECT_TRUE(g.starts_with(R"({"_id":")")) << g;

  // Exported documents read back (here from standard input) keep the identifiers given.
  std::string givenText;
  for (const std::string& g : given) givenText += g + "\n";
  testing::WriteFile(work / "given.jsonl", givenText);
  const pid_t pid =
      testing::Spawn({QUARNDB_CLI_BIN, "import", "-q", "Big", "Copy", "-", "--addr", addr},
                     {work / "given.jsonl", work / "copy.out", ""});
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(testing::ReadAll(work / "copy.out"), "");
  Outcome copy = Cli({"export", "Big", "Copy", "--addr", addr});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(SortedLines(copy.out), given);
}

// An import stops at the first line that cannot be stored, having stored every document
// before it (across batches), and names the line.
TEST(Cli, ImportStopsAtTheFirstBadLine) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;
  auto client = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr)});
  ASSERT_TRUE(client.ok());
  auto count = [&](const std::string& coll) {
    auto c = (*client)->DB("Imp")->Collection(coll);
    EXPECT_TRUE(c.ok());
    auto n = (*c)->Count();
    return n.ok() ? *n : -1;
  };

  // 10 000 good lines (more than one batch), a malformed one, and more good ones after it.
  std::string big;
  for (int i = 0; i < 10000; ++i) big += R"({"_id":"g)" + std::to_string(i) + "\"}\n";
  big += "{\"_id\":\"bad\",}\n";
  for (int i = 0; i < 100; ++i) big += R"({"_id":"h)" + std::to_string(i) + "\"}\n";
  testing::WriteFile(work / "big.jsonl", big);
  Outcome o = Cli({"import", "Imp", "Big", work / "big.jsonl", "--addr", addr});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Count(o.err, "\n"), 1u) << o.err;
  EXPECT_NE(o.err.find("quarndb import: " + work / "big.jsonl" + ": line 10001: invalid JSON"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("10000 documents stored before it"), std::string::npos) << o.err;
  EXPECT_EQ(count("Big"), 10000);

  // What makes a line unusable as a document; blank lines still count in the numbering.
  struct Case {
    std::string line, why;
  };
  const Case cases[] = {
      {"{\"_id\":\"x\"", "invalid JSON"},
      {"[1,2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {R"({"_id":"x","_id":"y"})", "invalid JSON: duplicate member name"},
      {R"({"_id":null})", "_id must be a string, a number or a boolean"},
      {R"({"_id":{"a":1}})", "_id must be a string, a number or a boolean"},
      {R"({"_id":""})", "_id must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string coll = "C" + std::to_string(&c - cases);
    testing::WriteFile(work / "small.jsonl",
                       "{\"_id\":1}\n\n{\"_id\":2}\n" + c.line + "\n{\"_id\":3}\n");
    Outcome r = Cli({"import", "Imp", coll, work / "small.jsonl", "--addr", addr});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 4: " + c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 documents stored before it"), std::string::npos) << r.err;
    EXPECT_EQ(count(coll), 2);
  }

  // A batch the server refuses is named by its lines.
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  fake.SetStatus("SetMany", grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire"));
  testing::WriteFile(work / "ok.jsonl", "{\"_id\":1}\n\n{\"_id\":2}\n");
  Outcome refused = Cli({"import", "Imp", "X", work / "ok.jsonl", "--addr", fake.address()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Count(refused.err, "\n"), 1u) << refused.err;
  EXPECT_NE(refused.err.find("quarndb import: Imp/X: lines 1-3: "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("disk on fire"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("0 documents stored before these lines"), std::string::npos)
      << refused.err;
}

// The quarndb binary watching a collection: notifications as JSON lines, and a clean end with
// status 0 on SIGINT and on SIGTERM.
TEST(Cli, WatchPrintsNotificationsAndEndsCleanlyOnSignals) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  auto client = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr)});
  ASSERT_TRUE(client.ok());
  auto coll = (*client)->DB("W")->Collection("Events");
  ASSERT_TRUE(coll.ok());

  struct Case {
    int sig;
    std::string event;
    std::string want;  // the lines about document "w1"
  };
  const Case cases[] = {
      {SIGINT, "any",
       "{\"db\":\"W\",\"coll\":\"Events\",\"evt\":2,\"id\":\"w1\",\"event\":\"store\"}\n"
       "{\"db\":\"W\",\"coll\":\"Events\",\"evt\":1,\"id\":\"w1\",\"event\":\"delete\"}\n"},
      {SIGTERM, "delete",
       "{\"db\":\"W\",\"coll\":\"Events\",\"evt\":1,\"id\":\"w1\",\"event\":\"delete\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    TempDir work;
    const pid_t pid = testing::Spawn(
        {QUARNDB_CLI_BIN, "watch", "W", "Events", "--event", c.event, "--addr", addr},
        {"", work / "out", work / "err"});
    // The subscription starts in the background: change a probe document until the watcher
    // reports it, then make the changes under test.
    auto waitFor = [&](const std::string& what) {
      for (int i = 0; i < 100; ++i) {
        if (testing::ReadAll(work / "out").find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (what == "probe") {
          (void)(*coll)->SetJSON(WriteOptions(), R"({"_id":"probe"})");
          (void)(*coll)->Delete("probe");
        }
      }
      return false;
    };
    bool ready = waitFor("probe");
    if (ready) {
      EXPECT_TRUE((*coll)->SetJSON(WriteOptions(), R"({"_id":"w1","v":1})").ok());
      EXPECT_FALSE((*coll)->Delete("w1"));
      ready = waitFor(R"("evt":1,"id":"w1")");
    }
    kill(pid, c.sig);
    int ws = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid, &ws, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
    }
    EXPECT_TRUE(ended) << "watch did not end on the signal";
    ASSERT_TRUE(ready) << testing::ReadAll(work / "err");
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_EQ(testing::ReadAll(work / "err"), "");
    std::string w1;
    std::istringstream out(testing::ReadAll(work / "out"));
    for (std::string line; std::getline(out, line);) {
      if (line.find("probe") == std::string::npos) w1 += line + "\n";
    }
    EXPECT_EQ(w1, c.want);
  }
}

// The quarndb binary, started with `args` and its output in files of its own; killed, if
// still running, when this goes.
class CliProcess {
 public:
  explicit CliProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUARNDB_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = testing::Spawn(argv, {"", dir_ / "out", dir_ / "err"});
  }
  ~CliProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  std::string Out() const { return testing::ReadAll(dir_ / "out"); }
  std::string Err() const { return testing::ReadAll(dir_ / "err"); }
  // Waits up to `limit` for `what` to appear in standard output (out) or error; each wait
  // first runs `poke` (which may make it appear).
  bool WaitFor(bool out, const std::string& what, const std::function<void()>& poke = {},
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      if ((out ? Out() : Err()).find(what) != std::string::npos) return true;
      if (poke) poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return (out ? Out() : Err()).find(what) != std::string::npos;
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status once it has ended, waiting up to `limit`; -1 when it did not end.
  int Exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         !status_ && std::chrono::steady_clock::now() < until;) {
      int ws = 0;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return status_.value_or(-1);
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// watch across a restart of the server: a line on standard error when the stream breaks and
// one when it is back, and the notifications made after; with --exit-on-disconnect the break
// ends it with status 1.
TEST(Cli, WatchSaysWhenTheConnectionBreaksAndResumes) {
  for (const bool exitOnDisconnect : {false, true}) {
    SCOPED_TRACE(exitOnDisconnect ? "--exit-on-disconnect" : "resubscribing");
    auto srv = StartServer();
    ASSERT_TRUE(srv);
    const int port = srv->port();
    const std::string addr = Addr(*srv);
    std::vector<std::string> args = {"watch", "W", "Events", "--addr", addr};
    if (exitOnDisconnect) args.push_back("--exit-on-disconnect");
    CliProcess watch(args);
    auto client = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr)});
    ASSERT_TRUE(client.ok());
    auto store = [&](const std::string& id) {
      auto coll = (*client)->DB("W")->Collection("Events");
      if (coll.ok()) (void)(*coll)->SetJSON(WriteOptions(), R"({"_id":")" + id + R"("})");
    };
    ASSERT_TRUE(watch.WaitFor(true, "before", [&] { store("before"); })) << watch.Err();
    EXPECT_EQ(watch.Err(), "");

    srv.reset();
    ASSERT_TRUE(watch.WaitFor(false, "W/Events: stream broken: ")) << watch.Err();
    EXPECT_NE(watch.Err().find("Unavailable"), std::string::npos) << watch.Err();
    if (exitOnDisconnect) {
      EXPECT_EQ(watch.Exit(), 1) << watch.Err();
      EXPECT_EQ(watch.Err().find("re-subscribing"), std::string::npos) << watch.Err();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    server::ServerOptions opt;
    opt.listen = "127.0.0.1:" + std::to_string(port);
    opt.log_level = server::LogLevel::kOff;
    auto restarted = server::Server::Start(opt);
    ASSERT_TRUE(restarted.ok()) << restarted.error().message();
    ASSERT_TRUE(watch.WaitFor(false, "W/Events: stream resumed after ")) << watch.Err();
    ASSERT_TRUE(watch.WaitFor(true, "after", [&] { store("after"); })) << watch.Err();
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Exit(), 0);
    // Two lines: the break (once, however many re-subscriptions failed) and the resumption.
    const std::string err = watch.Err();
    EXPECT_EQ(Count(err, "\n"), 2u) << err;
    EXPECT_EQ(err.find("quarndb watch: W/Events: stream broken: "), 0u) << err;
    EXPECT_NE(err.find("; re-subscribing\nquarndb watch: W/Events: stream resumed after "),
              std::string::npos)
        << err;
  }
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

// verify and the server's restore read archive entry names by one rule: each archive is
// either passed by both or refused by both.
TEST(Cli, VerifyRefusesExactlyWhatRestoreRefuses) {
  TempDir work;
  const std::string line = R"({"meta":{"ts":"2024-05-01T12:00:00Z"},"doc":{"_id":"a"}})"
                           "\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    bool ok;
  };
  const Case cases[] = {
      {"collections", {{"c.jsonl", line}, {"caf\xC3\xA9.jsonl", line}}, true},
      {"a directory entry", {{"c.jsonl", line}, {"sub/", ""}}, false},
      {"a file in a directory", {{"sub/c.jsonl", line}}, false},
      {"names that are not UTF-8", {{"c\xff.jsonl", line}, {"c\xfe.jsonl", line}}, false},
      {"another file", {{"c.jsonl", line}, {"notes.txt", "x"}}, false},
      {"a NUL in a name", {{std::string("c\0d.jsonl", 9), line}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip;
    server::ZipStreamWriter zw(
        [&](std::string_view p) {
          zip.append(p);
          return util::Error();
        },
        {.level = 0});
    for (const auto& [name, text] : c.entries) {
      ASSERT_FALSE(zw.StartEntry(name));
      ASSERT_FALSE(zw.Write(text));
    }
    ASSERT_FALSE(zw.Finish());
    const std::string path = work / ("case-" + std::to_string(&c - cases) + ".zip");
    testing::WriteFile(path, zip);

    util::Result<std::vector<server::CollDocs>> restored = server::ReadArchive(path, {}, {});
    util::Result<cli::ArchiveContents> checked = cli::CheckArchive(path);
    EXPECT_EQ(restored.ok(), c.ok) << (restored.ok() ? "" : restored.error().message());
    ASSERT_EQ(checked.ok(), c.ok) << (checked.ok() ? "" : checked.error().message());
    if (!c.ok) {
      // The same fault in the same words (the server's adds that it comes from the archive).
      EXPECT_NE(restored.error().message().find(checked.error().message()), std::string::npos)
          << restored.error().message() << " / " << checked.error().message();
    }
    EXPECT_EQ(Cli({"verify", path}).status, c.ok ? 0 : 1);
  }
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
  const pid_t pid =
      testing::Spawn({QUARNDB_CLI_BIN, "backup", "-j", "2", "-o", dir, "--addr", fake.address()},
                     {"", work / "out", work / "err"});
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

// Outcomes that used to pass without a word: an export that found nothing, envelopes given to
// import, a prune of a location without dated backups.
TEST(Cli, SilentOutcomesAreSaid) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string addr = Addr(*srv);
  TempDir work;

  Outcome empty = Cli({"export", "OrbSync", "Jbos", work / "jobs.jsonl", "--addr", addr});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err,
            "quarndb export: OrbSync/Jbos: no documents found (an empty collection, "
            "or a name misspelt)\n");
  EXPECT_EQ(testing::ReadAll(work / "jobs.jsonl"), "");

  // Lines of find --envelope are refused by import, and stored unwrapped with --unwrap.
  Outcome env = Cli({"find", "OrbSync", "Jobs", "--envelope", "--sort", "_id", "--addr", addr});
  ASSERT_EQ(env.status, 0) << env.err;
  testing::WriteFile(work / "env.jsonl", env.out);
  Outcome refused = Cli({"import", "Scratch", "Jobs", work / "env.jsonl", "--addr", addr});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("env.jsonl: line 1: a document's envelope"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("give --unwrap"), std::string::npos) << refused.err;
  EXPECT_EQ(Count(refused.err, "\n"), 1u) << refused.err;
  EXPECT_EQ(Cli({"find", "Scratch", "Jobs", "--addr", addr}).out, "");
  Outcome unwrapped =
      Cli({"import", "Scratch", "Jobs", work / "env.jsonl", "--unwrap", "--addr", addr});
  EXPECT_EQ(unwrapped.status, 0) << unwrapped.err;
  EXPECT_EQ(Cli({"find", "Scratch", "Jobs", "--sort", "_id", "--addr", addr}).out,
            Cli({"find", "OrbSync", "Jobs", "--sort", "_id", "--addr", addr}).out);

  Outcome prune = Cli({"prune", work.path(), "--keep-last", "3"});
  EXPECT_EQ(prune.status, 0) << prune.err;
  EXPECT_NE(prune.err.find(work.path() + ": no dated backup found"), std::string::npos)
      << prune.err;
}

// Ctrl-C while an export waits for its answer: the temporary file is removed, one line says
// what happened, and the program ends at once with status 130.
TEST(Cli, InterruptedExportLeavesNothing) {
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  testing::StreamScript slow{{" "}};
  slow.delay = std::chrono::milliseconds(100);
  slow.repeat = 600;  // a minute of chunks
  fake.SetStream("Find", "OrbSync/Jobs", slow);
  TempDir work;
  const std::string file = work / "jobs.jsonl";
  CliProcess p({"export", "OrbSync", "Jobs", file, "--addr", fake.address()});
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = !fake.Requests("Find").empty() && Files(work.path()).starts_with("jobs.jsonl.tmp-");
  }
  ASSERT_TRUE(started) << p.Err() << Files(work.path());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Exit(std::chrono::seconds(10)), 130) << p.Err();
  EXPECT_EQ(p.Err(), "quarndb export: interrupted; " + file + " not written\n");
  EXPECT_EQ(Files(work.path()), "");
}

// Ctrl-C in the middle of a backup: the finished archive stays, listed; no ".part" file is left;
// the metrics count every database not backed up, the one cut off and the one never begun.
TEST(Cli, InterruptedBackupIsTidyAndCountedInItsMetrics) {
  testing::FakeServer fake;
  ASSERT_TRUE(fake.started());
  ListDBsRes list;
  for (const char* db : {"Quick", "Slow", "Later"}) list.add_dbs(db);
  fake.SetReply("ListDBs", list);
  fake.SetStream("BackupDB", "Quick", {{"done"}});
  testing::StreamScript slow{{"first", "second"}};
  slow.delay = std::chrono::milliseconds(100);
  slow.repeat = 600;
  fake.SetStream("BackupDB", "Slow", slow);
  TempDir work;
  const std::string dir = work / "bak";
  CliProcess p({"backup", "-j", "1", "-o", dir, "--addr", fake.address(), "--metrics-file",
                work / "backup.prom", "Quick", "Slow", "Later"});
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    ready = fs::file_size(dir + "/Slow.zip.part", ec) > 0 && !ec;
  }
  ASSERT_TRUE(ready) << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Exit(std::chrono::seconds(10)), 1) << p.Err();
  EXPECT_NE(p.Err().find("backup interrupted: 1 complete archive in " + dir +
                         " (listed in its manifest), 2 of 3 databases not backed up"),
            std::string::npos)
      << p.Err();
  EXPECT_EQ(Files(dir), "Quick.zip manifest.json ");
  EXPECT_NE(testing::ReadAll(work / "backup.prom")
                .find("quarndb_backup_databases_failed{location=\"" + dir + "\"} 2\n"),
            std::string::npos)
      << testing::ReadAll(work / "backup.prom");
}

}  // namespace
}  // namespace quarndb
