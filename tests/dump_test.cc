// The dump tool's run against a scripted server, with its settings pointed at temporary
// directories and an ephemeral port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "dump/run.h"
#include "dump/util.h"
#include "dump/vsites.h"
#include "dump/workdir.h"
#include "tests/certs.h"
#include "tests/fakeserver.h"
#include "util/base64.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::StreamScript;
using testing::TempDir;
using namespace std::chrono_literals;

class DumpRun : public ::testing::Test {
 protected:
  TempDir work;
  dump::Settings settings;
  std::ostringstream out;

  // The run keeps its client in the process-wide handle; drop it with the test's server.
  void TearDown() override { dump::DB.reset(); }

  void PointAt(const FakeServer& srv) {
    settings.endpoint = srv.url();
    settings.dataDir = work / "data";
    settings.dumpDir = work / "dump";
    settings.timeout = 10s;
    fs::create_directories(settings.dataDir);
  }
};

TEST_F(DumpRun, BacksUpBothDatabasesAfterEmptyingTheDumpDirectory) {
  FakeServer srv;
  PointAt(srv);
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"meta-", "data"}});
  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"sync"}});
  fs::create_directories(settings.dumpDir + "/old/deeper");
  testing::WriteFile(settings.dumpDir + "/old/deeper/f", "x");
  testing::WriteFile(settings.dumpDir + "/stale.zip", "x");

  util::Error err = dump::Run(settings, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "Backup completed\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(settings.dumpDir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"OrbMetadata.zip", "OrbSync.zip"}));
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "meta-data");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbSync.zip"), "sync");

  const auto backups = srv.RequestsOf<BackupReq>("BackupDB");
  ASSERT_GE(backups.size(), 2u);
  EXPECT_EQ(backups[0].db(), "OrbMetadata");
  EXPECT_EQ(backups[1].db(), "OrbSync");
  EXPECT_EQ(backups[0].colls_size(), 0);
  // Unary requests carry the 10 s deadline; backup streams are bounded by their progress
  // instead, so they carry none.
  for (const auto& r : srv.Requests()) {
    if (r.method == "Ping") {
      ASSERT_TRUE(r.deadline) << r.method;
      EXPECT_GT(*r.deadline, 9s);
    }
    if (r.method == "BackupDB") {
      EXPECT_FALSE(r.deadline) << r.method;
    }
  }
  // Nothing is left beside the dump directory.
  EXPECT_FALSE(fs::exists(work / ".dump.incomplete"));
  EXPECT_FALSE(fs::exists(work / ".dump.previous"));
}

TEST_F(DumpRun, ServerDownStopsAtPingAndLeavesTheDumpDirectoryAlone) {
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  settings.endpoint = "quarndb://127.0.0.1:" + std::to_string(port);
  settings.dataDir = work / "data";
  settings.dumpDir = work / "dump";
  util::Error err = dump::Run(settings, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Ping failedrpc error: code = Unavailable", 0), 0u)
      << err.message();
  EXPECT_FALSE(fs::exists(settings.dumpDir));
  EXPECT_EQ(out.str(), "");
}

TEST_F(DumpRun, DumpPathThatIsAFileStopsAtMkdirAll) {
  FakeServer srv;
  PointAt(srv);
  testing::WriteFile(settings.dumpDir, "not a directory");
  util::Error err = dump::Run(settings, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "MkdirAll failedmkdir " + settings.dumpDir + ": Not a directory");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir), "not a directory");
}

// Every file under `dir` with its content, by path relative to `dir`.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir);
    files[rel] = e.is_regular_file() ? testing::ReadAll(e.path()) : std::string("<dir>");
  }
  return files;
}

TEST_F(DumpRun, FailedBackupLeavesThePreviousDumpAsItWas) {
  struct Case {
    const char* name;
    bool previous;  // a dump from an earlier run exists
  };
  for (const Case c : {Case{"with a previous dump", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeServer srv;
    PointAt(srv);
    settings.dumpDir = dir / "dump";
    if (c.previous) {
      fs::create_directories(settings.dumpDir + "/sub");
      testing::WriteFile(settings.dumpDir + "/OrbMetadata.zip", "old meta");
      testing::WriteFile(settings.dumpDir + "/sub/keep", "old");
    }
    // Leftovers of an interrupted run are cleaned up.
    fs::create_directories(dir / ".dump.incomplete");
    testing::WriteFile(dir / ".dump.incomplete/Orb_x.zip", "partial");
    const auto before =
        c.previous ? Snapshot(settings.dumpDir) : std::map<std::string, std::string>{};
    srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"complete"}});
    srv.SetStream("BackupDB", "OrbSync",
                  StreamScript{{"part"}, 0ms, grpc::Status(grpc::StatusCode::ABORTED, "cut")});
    util::Error err = dump::Run(settings, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Backup of OrbSync failedrpc error: code = Aborted desc = cut");
    EXPECT_EQ(Snapshot(settings.dumpDir), before);
    EXPECT_FALSE(fs::exists(dir / ".dump.incomplete"));
    EXPECT_EQ(out.str(), "");
    dump::DB.reset();
  }
}

TEST_F(DumpRun, RefusedSecondBackupStopsTheRunAfterACompleteFirstFile) {
  FakeServer srv;
  PointAt(srv);
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"complete"}});
  srv.SetStream("BackupDB", "OrbSync",
                StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  util::Error err = dump::Run(settings, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Backup of OrbSync failedrpc error: code = PermissionDenied desc = no");
  EXPECT_TRUE(fs::is_empty(settings.dumpDir));
  EXPECT_EQ(out.str(), "");
}

TEST_F(DumpRun, BackupsAreBoundedByTheirProgressNotTheirLength) {
  FakeServer srv;
  PointAt(srv);
  settings.timeout = 500ms;
  settings.idle = 800ms;
  // 1.2 s of streaming, a chunk every 200 ms: longer than the request time-out, never idle.
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"a", "b", "c", "d", "e", "f"}, 200ms});
  ASSERT_FALSE(dump::Run(settings, out));
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "abcdef");

  // A stream that stops moving fails within about the idle bound.
  FakeServer stalled;
  PointAt(stalled);
  settings.timeout = 500ms;
  stalled.SetStream("BackupDB", "OrbMetadata", StreamScript{{"a", "b"}, 3000ms});
  const auto start = std::chrono::steady_clock::now();
  util::Error err = dump::Run(settings, out);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message().rfind("Backup of OrbMetadata failedrpc error: code = DeadlineExceeded", 0), 0u)
      << err.message();
  EXPECT_LT(took, 2500ms);
  // The previous dump stays.
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "abcdef");
}

TEST_F(DumpRun, CertificateFilesDecideBetweenPlaintextAndTLS) {
  const std::string data = work / "data";
  fs::create_directories(data);
  settings.dataDir = data;
  struct Case {
    std::vector<std::string> files;  // created as regular files
    bool tls;
  };
  const Case cases[] = {
      {{}, false},
      {{"client.crt"}, false},
      {{"client.crt", "client.key"}, false},
      {{"client.key", "ca.crt"}, false},
      {{"client.crt", "client.key", "ca.crt"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.size());
    fs::remove_all(data);
    fs::create_directories(data);
    for (const std::string& f : c.files) testing::WriteFile(data + "/" + f, "pem");
    EXPECT_EQ(dump::ClientOptions(settings).size(), c.tls ? 4u : 3u);
  }
  // A directory does not count; a symbolic link to a file does.
  fs::remove(data + "/client.crt");
  fs::create_directory(data + "/client.crt");
  EXPECT_EQ(dump::ClientOptions(settings).size(), 3u);
  fs::remove(data + "/client.crt");
  testing::WriteFile(work / "real.crt", "pem");
  fs::create_symlink(work / "real.crt", data + "/client.crt");
  EXPECT_EQ(dump::ClientOptions(settings).size(), 4u);
  fs::remove(work / "real.crt");  // a dangling link counts as missing
  EXPECT_EQ(dump::ClientOptions(settings).size(), 3u);
}

TEST_F(DumpRun, MutualTLSWhenTheCertificatesArePresent) {
  testing::TestPKI pki = testing::MakeTestPKI(work.path());
  FakeServer srv(0, testing::ServerTLS{pki.server.cert, pki.server.key, pki.ca.cert});
  PointAt(srv);
  for (const char* f : {"client.crt", "client.key", "ca.crt"}) {
    fs::copy_file(pki.path(f), settings.dataDir + "/" + f);
  }
  util::Error err = dump::Run(settings, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "Backup completed\n");
  EXPECT_EQ(srv.Requests("BackupDB").size(), 2u);
}

TEST_F(DumpRun, BrokenCertificatesStopAtClientCreationWithoutPlaintextFallback) {
  testing::TestPKI pki = testing::MakeTestPKI(work.path());
  FakeServer srv;  // plaintext: must never be reached
  PointAt(srv);
  fs::copy_file(pki.path("client.crt"), settings.dataDir + "/client.crt");
  fs::copy_file(pki.path("server.key"), settings.dataDir + "/client.key");  // wrong key
  fs::copy_file(pki.path("ca.crt"), settings.dataDir + "/ca.crt");
  util::Error err = dump::Run(settings, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "DB client create/open failedquarncli: cannot connect to database "
            "server at " +
                srv.address());
  EXPECT_TRUE(srv.Requests().empty());
}

// ---- the site stage ----

// The Find answer listing `sites` (document JSON texts) as envelopes in base64.
std::string SiteListing(const std::vector<std::string>& sites) {
  std::string out = "[";
  for (size_t i = 0; i < sites.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" +
           util::Base64Encode(R"({"meta":{"ts":"2024-05-06T07:08:09Z"},"doc":)" + sites[i] + "}") +
           "\"";
  }
  return out + "]";
}

std::vector<std::string> BackedUp(const FakeServer& srv) {
  std::vector<std::string> dbs;
  for (const BackupReq& r : srv.RequestsOf<BackupReq>("BackupDB")) dbs.push_back(r.db());
  return dbs;
}

TEST_F(DumpRun, SitesAreBackedUpInAscendingIdOrderAfterTheFixedDatabases) {
  FakeServer srv;
  PointAt(srv);
  srv.SetStream("Find", "OrbMetadata/VirtualSites",
                StreamScript{{SiteListing({R"({"_id":"c","name":"C"})", R"({"_id":"a"})",
                                           R"({"_id":"b","extra":{"x":1}})"})}});
  srv.SetStream("BackupDB", "Orb_a", StreamScript{{"site a"}});
  ASSERT_FALSE(dump::Run(settings, out));
  EXPECT_EQ(out.str(), "Backup completed\n");
  EXPECT_EQ(BackedUp(srv),
            (std::vector<std::string>{"OrbMetadata", "OrbSync", "Orb_a", "Orb_b", "Orb_c"}));
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/Orb_a.zip"), "site a");
  EXPECT_TRUE(fs::exists(settings.dumpDir + "/Orb_c.zip"));
  const auto finds = srv.RequestsOf<FindReq>("Find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].conds(), "null");
  EXPECT_TRUE(finds[0].all());
}

TEST_F(DumpRun, ListingErrorsAreDroppedAndOnlyTheFixedDatabasesAreWritten) {
  struct Case {
    const char* name;
    StreamScript answer;
  };
  const Case cases[] = {
      {"not found", StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::NOT_FOUND, "none")}},
      {"unavailable", StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")}},
      {"empty", StreamScript{{"[]"}}},
      {"nodeBindings of the wrong type",
       StreamScript{{SiteListing({R"({"_id":"a"})", R"({"_id":"b","nodeBindings":"x"})"})}}},
      {"port as text", StreamScript{{SiteListing(
                           {R"({"_id":"a","nodeBindings":[{"bindings":[{"port":"21"}]}]})"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    PointAt(srv);
    out.str("");
    srv.SetStream("Find", "OrbMetadata/VirtualSites", c.answer);
    ASSERT_FALSE(dump::Run(settings, out));
    EXPECT_EQ(out.str(), "Backup completed\n");
    EXPECT_EQ(BackedUp(srv), (std::vector<std::string>{"OrbMetadata", "OrbSync"}));
  }
}

TEST_F(DumpRun, SiteBackupFailuresStopTheRun) {
  FakeServer srv;
  PointAt(srv);
  srv.SetStream("Find", "OrbMetadata/VirtualSites",
                StreamScript{{SiteListing({R"({"_id":"a/b"})", R"({"_id":"c"})"})}});
  util::Error err = dump::Run(settings, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Backup of virtual site a/b failedopen " +
                               dump::PathsOf(settings.dumpDir).work +
                               "/Orb_a/b.zip: No such file or directory");
  // The abandoned call for "Orb_a/b" may or may not reach the server; no later site is tried.
  std::vector<std::string> tried = BackedUp(srv);
  tried.resize(std::min<size_t>(tried.size(), 2));
  EXPECT_EQ(tried, (std::vector<std::string>{"OrbMetadata", "OrbSync"}));
  for (const std::string& db : BackedUp(srv)) EXPECT_NE(db, "Orb_c");

  FakeServer srv2;
  PointAt(srv2);
  srv2.SetStream("Find", "OrbMetadata/VirtualSites",
                 StreamScript{{SiteListing({R"({"_id":"b"})", R"({"_id":"a"})"})}});
  srv2.SetStream("BackupDB", "Orb_a",
                 StreamScript{{"part"}, 0ms, grpc::Status(grpc::StatusCode::ABORTED, "cut")});
  err = dump::Run(settings, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Backup of virtual site a failedrpc error: code = Aborted desc = cut");
  EXPECT_EQ(BackedUp(srv2), (std::vector<std::string>{"OrbMetadata", "OrbSync", "Orb_a"}));
  // No partial archive anywhere: the dump directory keeps what it held.
  EXPECT_FALSE(fs::exists(settings.dumpDir + "/Orb_a.zip"));
}

TEST(VirtualSiteLoadAll, SortsDecodesAndReportsErrors) {
  FakeServer srv;
  dump::DB = *client::NewClient({client::ClientOptionsFromURL(srv.url())});
  srv.SetStream(
      "Find", "OrbMetadata/VirtualSites",
      StreamScript{{SiteListing(
          {R"({"_id":"b","autoStart":true,"adminUiLogo":"aGk=",)"
           R"("nodeBindings":[{"nodeId":"n1","bindings":[{"service":"sftp","port":22}]}]})",
           R"({"name":"no id"})", R"({"_id":"c","unknown":[1,2]})"})}});
  auto sites = dump::VirtualSiteLoadAll({}, 0, 0, SortDescending);
  ASSERT_TRUE(sites.ok()) << sites.error().message();
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_EQ((*sites)[0]->ID, "c");
  EXPECT_EQ((*sites)[1]->ID, "b");
  EXPECT_EQ((*sites)[2]->ID, "");
  const dump::VirtualSite& b = *(*sites)[1];
  EXPECT_EQ(b.AutoStart, true);
  EXPECT_FALSE(b.AutoRestart.has_value());
  EXPECT_EQ(b.AdminUILogo, "hi");
  ASSERT_EQ(b.NodeBindings.size(), 1u);
  EXPECT_EQ(b.NodeBindings[0].Bindings.at(0).Port, 22);
  // Written back, empty members are left out and the logo is base64 again.
  EXPECT_EQ(*util::EncodeJSON(b),
            R"({"_id":"b","autoStart":true,"serviceStatus":"","nodeBindings":[{"nodeId":"n1",)"
            R"("bindings":[{"service":"sftp","port":22}]}],"adminUiLogo":"aGk="})");

  srv.SetStream(
      "Find", "OrbMetadata/VirtualSites",
      StreamScript{{SiteListing({R"({"_id":"a"})", R"({"_id":"b","nodeBindings":{}})"})}});
  EXPECT_FALSE(dump::VirtualSiteLoadAll({}, 0, 0, SortAscending).ok());
  dump::DB.reset();
}

// ---- file-system helpers ----

TEST(DumpUtil, RemoveContentsKeepsTheDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "d/sub/sub2");
  testing::WriteFile(tmp / "d/sub/sub2/f", "x");
  testing::WriteFile(tmp / "d/g", "x");
  fs::create_symlink("/nonexistent", tmp / "d/dangling");
  ASSERT_FALSE(dump::RemoveContents(tmp / "d"));
  EXPECT_TRUE(fs::is_directory(tmp / "d"));
  EXPECT_TRUE(fs::is_empty(tmp / "d"));
  util::Error err = dump::RemoveContents(tmp / "missing");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(tmp / "missing"), std::string::npos);
}

TEST(DumpUtil, RemoveContentsReportsTheFirstFailure) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  fs::create_directories(tmp / "d/locked");
  testing::WriteFile(tmp / "d/locked/f", "x");
  fs::permissions(tmp / "d/locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(dump::RemoveContents(tmp / "d"));
  fs::permissions(tmp / "d/locked", fs::perms::owner_all);
}

TEST(DumpUtil, JoinPathCleans) {
  EXPECT_EQ(dump::JoinPath("/opt/data", "client.crt"), "/opt/data/client.crt");
  EXPECT_EQ(dump::JoinPath("/opt/data/", "client.crt"), "/opt/data/client.crt");
  EXPECT_EQ(dump::JoinPath("a//b/./c/..", "x"), "a/b/x");
  EXPECT_EQ(dump::JoinPath("/", "../x"), "/x");
  EXPECT_EQ(dump::JoinPath("", ""), "");
}

TEST(DumpUtil, LocalFileExists) {
  TempDir tmp;
  testing::WriteFile(tmp / "f", "");
  EXPECT_TRUE(dump::LocalFileExists(tmp / "f"));
  EXPECT_TRUE(dump::LocalFileExists("/dev/null"));  // any kind that is not a directory
  EXPECT_FALSE(dump::LocalFileExists(tmp.path()));
  EXPECT_FALSE(dump::LocalFileExists(tmp / "missing"));
  EXPECT_FALSE(dump::LocalFileExists(""));
}

}  // namespace
}  // namespace quarndb
