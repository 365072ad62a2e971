// The dump tool's run against a scripted server, with its settings pointed at temporary
// directories and an ephemeral port.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "dump/dumpdir.h"
#include "dump/run.h"
#include "dump/util.h"
#include "dump/vsites.h"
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

// Calls the dump run inside the test process and checks the error it returns, its two text
// streams, the requests a scripted server saw and the files in the dump directory. A typical
// fixture test creates a FakeServer, aims the settings at it with PointAt, scripts the streams and
// calls dump::Run. A site listing has to be scripted after PointAt, which installs an empty one.
// The later tests call the site loader directly through the global client, and the last ones check
// path and file helpers without any server.
class DumpRun : public ::testing::Test {
 protected:
  TempDir work;
  dump::Settings settings;
  // Collects the text of every run in a test, so a test with several successful runs has to empty
  // it between them.
  std::ostringstream out;
  std::ostringstream errs;  // what the run names on standard error

  // The run keeps its client in the process-wide handle; drop it with the test's server.
  void TearDown() override { dump::DB.reset(); }

  // Points the run at `srv`, which lists no site unless a test scripts its listing.
  void PointAt(FakeServer& srv) {
    srv.SetStream("Find", "OrbMetadata/VirtualSites", StreamScript{{"[]"}});
    settings.endpoint = srv.url();
    settings.dataDir = work / "data";
    settings.dumpDir = work / "dump";
    settings.timeout = 10s;
    // Only the data directory is made here. The dump directory is left to the run, or to a test
    // that needs old content in it.
    fs::create_directories(settings.dataDir);
  }
};

// Every file under `dir` with its content, by path relative to `dir`.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir);
    // Directories are recorded with a marker, so an empty one that appears or vanishes also
    // changes the map.
    files[rel] = e.is_regular_file() ? testing::ReadAll(e.path()) : std::string("<dir>");
  }
  return files;
}

// Every entry of `dir` (not recursive), sorted.
std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order. Sorting is by byte, so upper case comes first:
  // "OrbSync.zip" stands before "keep.cc".
  std::sort(names.begin(), names.end());
  return names;
}

// The planted entries cover the different fates: `old` and `keep.cc` are foreign and stay,
// `Orb_gone.zip` goes because no such site is listed, the previous `OrbSync.zip` is replaced, and
// the interrupted temporary file is removed.
TEST_F(DumpRun, BacksUpBothDatabasesAndTouchesOnlyItsOwnFiles) {
  FakeServer srv;
  PointAt(srv);
  // Two chunks, which must be joined in order to "meta-data".
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"meta-", "data"}});
  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"sync"}});
  fs::create_directories(settings.dumpDir + "/old/deeper");
  testing::WriteFile(settings.dumpDir + "/old/deeper/f", "x");
  testing::WriteFile(settings.dumpDir + "/keep.cc", "source");
  testing::WriteFile(settings.dumpDir + "/Orb_gone.zip", "a site removed since");
  testing::WriteFile(settings.dumpDir + "/OrbSync.zip", "previous");
  testing::WriteFile(settings.dumpDir + "/" + dump::TempNameOf("OrbSync.zip"), "interrupted");

  util::Error err = dump::Run(settings, out, errs);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "Backup completed\n");
  // The archives of this run, and what no run writes, untouched and named once.
  EXPECT_EQ(EntriesOf(settings.dumpDir),
            (std::vector<std::string>{"OrbMetadata.zip", "OrbSync.zip", "keep.cc", "old"}));
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "meta-data");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbSync.zip"), "sync");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/keep.cc"), "source");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/old/deeper/f"), "x");
  // `Orb_gone.zip` is not named, since the run removes it as an archive of its own kind.
  EXPECT_EQ(errs.str(), "quarndb-dump: left as they are in " + settings.dumpDir +
                            " (not written by quarndb-dump): keep.cc, old\n");

  const auto backups = srv.RequestsOf<BackupReq>("BackupDB");
  // Fatal, because the next lines index the first two entries.
  ASSERT_GE(backups.size(), 2u);
  EXPECT_EQ(backups[0].db(), "OrbMetadata");
  EXPECT_EQ(backups[1].db(), "OrbSync");
  EXPECT_EQ(backups[0].colls_size(), 0);
  // Unary requests carry the 10 s deadline; backup streams are bounded by their progress
  // instead, so they carry none.
  for (const auto& r : srv.Requests()) {
    if (r.method == "Ping") {
      ASSERT_TRUE(r.deadline) << r.method;
      // More than 9 s left on arrival shows that the 10 s setting is in use, with one second
      // allowed for the way.
      EXPECT_GT(*r.deadline, 9s);
    }
    if (r.method == "BackupDB") {
      EXPECT_FALSE(r.deadline) << r.method;
    }
  }
  // Nothing is made beside the dump directory.
  EXPECT_EQ(EntriesOf(work.path()), (std::vector<std::string>{"data", "dump"}));
}

// An unchanged inode shows that the run works inside the directory instead of putting a new one in
// its place. The archive may become a new file, so only its mode and, as root, its owner are
// compared.
TEST_F(DumpRun, TheDumpDirectoryKeepsItsInodeOwnerAndModeAndArchivesTheirs) {
  FakeServer srv;
  PointAt(srv);
  fs::create_directories(settings.dumpDir);
  const std::string archivePath = settings.dumpDir + "/OrbSync.zip";
  testing::WriteFile(archivePath, "previous");
  // As root, both belong to another user, as a volume prepared by an operator does.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(settings.dumpDir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(archivePath.c_str(), 65534, 65534), 0);
  }
  // 02770 includes the set-group-ID bit, so the mode comparison covers more than the plain
  // permission bits.
  ASSERT_EQ(::chmod(settings.dumpDir.c_str(), 02770), 0);
  ASSERT_EQ(::chmod(archivePath.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(settings.dumpDir.c_str(), &before), 0);

  ASSERT_FALSE(dump::Run(settings, out, errs));
  struct stat after {};
  ASSERT_EQ(::stat(settings.dumpDir.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  struct stat archive {};
  ASSERT_EQ(::stat(archivePath.c_str(), &archive), 0);
  // Masks off the file type, leaving the permission and special bits.
  EXPECT_EQ(archive.st_mode & 07777, 0640u);
  if (root) {
    // Checked as root only, since an ordinary user could not have given the file to someone else
    // beforehand.
    EXPECT_EQ(archive.st_uid, 65534u);
  }
}

TEST_F(DumpRun, ServerDownStopsAtPingAndLeavesTheDumpDirectoryAlone) {
  int port;
  {
    // Started only to learn a port that was free a moment ago. It closes with the scope, so
    // nothing answers there when the run pings.
    FakeServer gone;
    port = gone.port();
  }
  settings.endpoint = "quarndb://127.0.0.1:" + std::to_string(port);
  settings.dataDir = work / "data";
  settings.dumpDir = work / "dump";
  util::Error err = dump::Run(settings, out, errs);
  ASSERT_TRUE(err);
  // The failed step and its cause are joined without a separator, which is why "failed" and "rpc"
  // touch here and in the other expected messages.
  EXPECT_EQ(err.message().rfind("Ping failedrpc error: code = Unavailable", 0), 0u)
      << err.message();
  EXPECT_FALSE(fs::exists(settings.dumpDir));
  EXPECT_EQ(out.str(), "");
}

TEST_F(DumpRun, DumpPathThatIsAFileStopsAtMkdirAll) {
  FakeServer srv;
  PointAt(srv);
  testing::WriteFile(settings.dumpDir, "not a directory");
  util::Error err = dump::Run(settings, out, errs);
  ASSERT_TRUE(err);
  // The text is that of ENOTDIR, not the "File exists" that a bare mkdir call on an existing file
  // would give.
  EXPECT_EQ(err.message(), "MkdirAll failedmkdir " + settings.dumpDir + ": Not a directory");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir), "not a directory");
}

TEST_F(DumpRun, AFailedBackupLeavesEveryArchiveComplete) {
  struct Case {
    const char* name;
    bool previous;  // a dump from an earlier run exists
  };
  for (const Case c : {Case{"with a previous dump", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeServer srv;
    PointAt(srv);
    // Replaces the path PointAt has just set with one of this case's own, so the second case does
    // not find the files of the first.
    settings.dumpDir = dir / "dump";
    fs::create_directories(settings.dumpDir + "/sub");
    testing::WriteFile(settings.dumpDir + "/sub/keep", "old");
    if (c.previous) {
      testing::WriteFile(settings.dumpDir + "/OrbMetadata.zip", "old meta");
      testing::WriteFile(settings.dumpDir + "/OrbSync.zip", "old sync");
      testing::WriteFile(settings.dumpDir + "/Orb_x.zip", "old site");
    }
    srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"complete"}});
    // One chunk arrives before the error, so the failure strikes a backup that has already
    // delivered data.
    srv.SetStream("BackupDB", "OrbSync",
                  StreamScript{{"part"}, 0ms, grpc::Status(grpc::StatusCode::ABORTED, "cut")});
    util::Error err = dump::Run(settings, out, errs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Backup of OrbSync failedrpc error: code = Aborted desc = cut");
    // The completed backup replaced its archive; the failed one left the previous archive (or
    // none) and no partial file; nothing else changed.
    std::map<std::string, std::string> want{
        {"sub", "<dir>"}, {"sub/keep", "old"}, {"OrbMetadata.zip", "complete"}};
    if (c.previous) {
      want["OrbSync.zip"] = "old sync";
      // The listing has no site x, yet its archive stays: a run that fails before the site stage
      // removes no outdated archives.
      want["Orb_x.zip"] = "old site";
    }
    EXPECT_EQ(Snapshot(settings.dumpDir), want);
    EXPECT_EQ(out.str(), "");
    // Drops the client while this case's server still exists; TearDown runs only after the whole
    // loop.
    dump::DB.reset();
  }
}

TEST_F(DumpRun, ARunWhileAnotherHoldsTheLockTouchesNothing) {
  FakeServer srv;
  PointAt(srv);
  fs::create_directories(settings.dumpDir);
  testing::WriteFile(settings.dumpDir + "/OrbSync.zip", "previous");
  const std::string streaming = settings.dumpDir + "/" + dump::TempNameOf("OrbMetadata.zip");
  testing::WriteFile(streaming, "the other run's stream");
  // Another process holds the lock, as a run in progress does.
  int ready[2], release[2];
  // The two pipes order the processes. The child writes 'y' to `ready` once it has the lock, then
  // blocks on `release` until the parent has made its run.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A separate process, because the error names the pid of the lock's holder and must be seen to
  // name another one than the caller's.
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The lock is an exclusive flock on the dump directory itself, so no lock file is involved. It
    // ends when the child exits and its descriptor closes.
    const int fd = ::open(settings.dumpDir.c_str(), O_RDONLY | O_DIRECTORY);
    char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // The child is released only after this call returns, so a run that waited for the lock instead
  // of refusing would hang here.
  util::Error err = dump::Run(settings, out, errs);
  (void)!::write(release[1], "x", 1);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Another run of quarndb-dump (pid " + std::to_string(holder) +
                               ") is writing into " + settings.dumpDir);
  EXPECT_TRUE(srv.Requests("BackupDB").empty());
  EXPECT_EQ(testing::ReadAll(streaming), "the other run's stream");
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbSync.zip"), "previous");

  // Once the other run has ended, the next one goes ahead and removes its leftover.
  ASSERT_FALSE(dump::Run(settings, out, errs));
  EXPECT_EQ(EntriesOf(settings.dumpDir),
            (std::vector<std::string>{"OrbMetadata.zip", "OrbSync.zip"}));
}

TEST_F(DumpRun, RefusedSecondBackupStopsTheRunAfterACompleteFirstFile) {
  FakeServer srv;
  PointAt(srv);
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"complete"}});
  srv.SetStream("BackupDB", "OrbSync",
                StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  util::Error err = dump::Run(settings, out, errs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Backup of OrbSync failedrpc error: code = PermissionDenied desc = no");
  // With no earlier dump and no data sent, the refused backup must not leave even an empty
  // `OrbSync.zip`.
  EXPECT_EQ(EntriesOf(settings.dumpDir), std::vector<std::string>{"OrbMetadata.zip"});
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "complete");
  EXPECT_EQ(out.str(), "");
}

TEST_F(DumpRun, BackupsAreBoundedByTheirProgressNotTheirLength) {
  FakeServer srv;
  PointAt(srv);
  settings.timeout = 500ms;
  // The 800 ms bound is four times the 200 ms between chunks, while the whole stream of 1.2 s is
  // more than twice the 500 ms time-out. The run succeeds only if the stream is held to the first
  // and not to the second.
  settings.idle = 800ms;
  // 1.2 s of streaming, a chunk every 200 ms: longer than the request time-out, never idle.
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"a", "b", "c", "d", "e", "f"}, 200ms});
  ASSERT_FALSE(dump::Run(settings, out, errs));
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "abcdef");

  // A stream that stops moving fails within about the idle bound.
  FakeServer stalled;
  PointAt(stalled);
  // PointAt has set the time-out back to 10 s, so it is shortened again; `idle` keeps its 800 ms.
  settings.timeout = 500ms;
  // A pause of 3 s exceeds both the 500 ms and the 800 ms bound.
  stalled.SetStream("BackupDB", "OrbMetadata", StreamScript{{"a", "b"}, 3000ms});
  const auto start = std::chrono::steady_clock::now();
  util::Error err = dump::Run(settings, out, errs);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message().rfind("Backup of OrbMetadata failedrpc error: code = DeadlineExceeded", 0), 0u)
      << err.message();
  // Less than the 3 s pause, so a run that simply waited for the next chunk would be caught, yet
  // with 1.7 s to spare above the idle bound for a slow machine.
  EXPECT_LT(took, 2500ms);
  // The previous dump stays.
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbMetadata.zip"), "abcdef");
}

// The number of options stands for the decision: three without TLS, four with it. TLS needs all
// three files, and their content is not looked at here, as the text "pem" is enough.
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
    // Each case starts from an empty directory, or files of the previous one would count.
    fs::remove_all(data);
    fs::create_directories(data);
    for (const std::string& f : c.files) testing::WriteFile(data + "/" + f, "pem");
    EXPECT_EQ(dump::ClientOptions(settings).size(), c.tls ? 4u : 3u);
  }
  // A directory does not count; a symbolic link to a file does.
  fs::remove(data + "/client.crt");
  // The key and the CA file of the last case are still in place, so from here on `client.crt`
  // alone decides the result.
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
  // The run looks for these three names in its data directory, while the generated files lie in
  // `work`.
  for (const char* f : {"client.crt", "client.key", "ca.crt"}) {
    fs::copy_file(pki.path(f), settings.dataDir + "/" + f);
  }
  util::Error err = dump::Run(settings, out, errs);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "Backup completed\n");
  // One request for each fixed database, as PointAt's listing has no site.
  EXPECT_EQ(srv.Requests("BackupDB").size(), 2u);
}

TEST_F(DumpRun, BrokenCertificatesStopAtClientCreationWithoutPlaintextFallback) {
  testing::TestPKI pki = testing::MakeTestPKI(work.path());
  FakeServer srv;  // plaintext: must never be reached
  PointAt(srv);
  fs::copy_file(pki.path("client.crt"), settings.dataDir + "/client.crt");
  // All three files exist, so TLS is chosen, but this key belongs to the server's certificate and
  // does not match `client.crt`. A fallback to plaintext would show up as a request on this
  // server.
  fs::copy_file(pki.path("server.key"), settings.dataDir + "/client.key");  // wrong key
  fs::copy_file(pki.path("ca.crt"), settings.dataDir + "/ca.crt");
  util::Error err = dump::Run(settings, out, errs);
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
  // Gives a JSON array of strings, each the base64 text of one envelope; no sites give "[]". A
  // site's text goes in unchecked, so a test can plant members of the wrong type.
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
  // Kept in the order of arrival, so a comparison checks the sequence as well as the set of
  // databases.
  std::vector<std::string> dbs;
  for (const BackupReq& r : srv.RequestsOf<BackupReq>("BackupDB")) dbs.push_back(r.db());
  return dbs;
}

TEST_F(DumpRun, SitesAreBackedUpInAscendingIdOrderAfterTheFixedDatabases) {
  FakeServer srv;
  PointAt(srv);
  // Listed as c, a, b, so the expected order can only come from the run itself. The unknown member
  // `extra` must not stop it.
  srv.SetStream("Find", "OrbMetadata/VirtualSites",
                StreamScript{{SiteListing({R"({"_id":"c","name":"C"})", R"({"_id":"a"})",
                                           R"({"_id":"b","extra":{"x":1}})"})}});
  srv.SetStream("BackupDB", "Orb_a", StreamScript{{"site a"}});
  ASSERT_FALSE(dump::Run(settings, out, errs));
  EXPECT_EQ(out.str(), "Backup completed\n");
  EXPECT_EQ(BackedUp(srv),
            (std::vector<std::string>{"OrbMetadata", "OrbSync", "Orb_a", "Orb_b", "Orb_c"}));
  EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/Orb_a.zip"), "site a");
  EXPECT_TRUE(fs::exists(settings.dumpDir + "/Orb_c.zip"));
  const auto finds = srv.RequestsOf<FindReq>("Find");
  // The listing is fetched with one request, which sets no condition and asks for all documents.
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].conds(), "null");
  EXPECT_TRUE(finds[0].all());
}

// NOT_FOUND counts as an empty listing, and the run succeeds. The other failures scripted here
// stop it, but only after the fixed databases are saved. `Orb_a.zip` shows the difference: it is
// removed once the listing is known to lack the site and kept while the listing is unknown.
TEST_F(DumpRun, AFailedSiteListingFailsTheRunAfterTheFixedDatabases) {
  struct Case {
    const char* name;
    StreamScript answer;
    const char* error;  // the start of the run's error; none: the run succeeds without sites
  };
  const Case cases[] = {
      {"not found", StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::NOT_FOUND, "none")},
       nullptr},
      {"empty", StreamScript{{"[]"}}, nullptr},
      {"unavailable", StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")},
       "Listing the virtual sites failedrpc error: code = Unavailable desc = x"},
      {"no answer", StreamScript{{"[]"}, 3000ms},
       "Listing the virtual sites failedrpc error: code = DeadlineExceeded"},
      {"nodeBindings of the wrong type",
       StreamScript{{SiteListing({R"({"_id":"a"})", R"({"_id":"b","nodeBindings":"x"})"})}},
       "Listing the virtual sites failed"},
      {"port as text",
       StreamScript{
           {SiteListing({R"({"_id":"a","nodeBindings":[{"bindings":[{"port":"21"}]}]})"})}},
       "Listing the virtual sites failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    PointAt(srv);
    settings.timeout = 1s;  // also the bound of a stream's first message
    // Both bounds lie well below the 3 s pause of the "no answer" case, which therefore fails
    // instead of getting its list late.
    settings.idle = 500ms;
    // Emptied because a case that succeeds leaves its line here.
    out.str("");
    testing::WriteFile(settings.dumpDir + "/Orb_a.zip", "the previous run's site");
    srv.SetStream("BackupDB", "OrbSync", StreamScript{{"new sync"}});
    srv.SetStream("Find", "OrbMetadata/VirtualSites", c.answer);
    util::Error err = dump::Run(settings, out, errs);
    // No site is asked for in any case. Where the well-formed site a stands next to a malformed b,
    // the whole listing is rejected, not just the bad entry.
    EXPECT_EQ(BackedUp(srv), (std::vector<std::string>{"OrbMetadata", "OrbSync"}));
    EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/OrbSync.zip"), "new sync");
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out.str(), "Backup completed\n");
      EXPECT_FALSE(fs::exists(settings.dumpDir + "/Orb_a.zip"));  // no such site any more
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(testing::ReadAll(settings.dumpDir + "/Orb_a.zip"), "the previous run's site");
    dump::DB.reset();
  }
}

TEST_F(DumpRun, SiteBackupFailuresStopTheRun) {
  FakeServer srv;
  PointAt(srv);
  // "a/b" sorts before "c", so the run stops at its first site.
  srv.SetStream("Find", "OrbMetadata/VirtualSites",
                StreamScript{{SiteListing({R"({"_id":"a/b"})", R"({"_id":"c"})"})}});
  util::Error err = dump::Run(settings, out, errs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Backup of virtual site a/b failedopen " + settings.dumpDir +
                               "/Orb_a/b.zip: not a file name in the dump directory");
  // A name that would reach outside the dump directory is never asked for; no later site is.
  EXPECT_EQ(BackedUp(srv), (std::vector<std::string>{"OrbMetadata", "OrbSync"}));

  FakeServer srv2;
  PointAt(srv2);
  // Listed as b, a but taken in ascending order: a fails first and b is never requested.
  srv2.SetStream("Find", "OrbMetadata/VirtualSites",
                 StreamScript{{SiteListing({R"({"_id":"b"})", R"({"_id":"a"})"})}});
  srv2.SetStream("BackupDB", "Orb_a",
                 StreamScript{{"part"}, 0ms, grpc::Status(grpc::StatusCode::ABORTED, "cut")});
  err = dump::Run(settings, out, errs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Backup of virtual site a failedrpc error: code = Aborted desc = cut");
  EXPECT_EQ(BackedUp(srv2), (std::vector<std::string>{"OrbMetadata", "OrbSync", "Orb_a"}));
  // No partial archive anywhere.
  EXPECT_EQ(EntriesOf(settings.dumpDir),
            (std::vector<std::string>{"OrbMetadata.zip", "OrbSync.zip"}));
}

// Uses a client made here instead of dump::Run, so the loader's sorting and decoding are seen
// directly.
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
  // A document without `_id` is kept with an empty ID, which comes last in descending order.
  EXPECT_EQ((*sites)[2]->ID, "");
  const dump::VirtualSite& b = *(*sites)[1];
  EXPECT_EQ(b.AutoStart, true);
  // A member absent from the document stays unset, which is distinct from false.
  EXPECT_FALSE(b.AutoRestart.has_value());
  // Decoded while loading: "aGk=" is base64 for "hi".
  EXPECT_EQ(b.AdminUILogo, "hi");
  ASSERT_EQ(b.NodeBindings.size(), 1u);
  EXPECT_EQ(b.NodeBindings[0].Bindings.at(0).Port, 22);
  // Written back, empty members are left out and the logo is base64 again.
  EXPECT_EQ(*util::EncodeJSON(b),
            R"({"_id":"b","autoStart":true,"serviceStatus":"","nodeBindings":[{"nodeId":"n1",)"
            R"("bindings":[{"service":"sftp","port":22}]}],"adminUiLogo":"aGk="})");

  // An object stands where a list is expected in the second document; that fails the whole call
  // although the first one is well formed.
  srv.SetStream(
      "Find", "OrbMetadata/VirtualSites",
      StreamScript{{SiteListing({R"({"_id":"a"})", R"({"_id":"b","nodeBindings":{}})"})}});
  EXPECT_FALSE(dump::VirtualSiteLoadAll({}, 0, 0, SortAscending).ok());
  // This test has no fixture, so it drops the global client itself.
  dump::DB.reset();
}

// ---- file-system helpers ----

TEST(DumpUtil, RemoveContentsKeepsTheDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "d/sub/sub2");
  testing::WriteFile(tmp / "d/sub/sub2/f", "x");
  testing::WriteFile(tmp / "d/g", "x");
  // The link must be removed as a link, since following it leads to nothing.
  fs::create_symlink("/nonexistent", tmp / "d/dangling");
  ASSERT_FALSE(dump::RemoveContents(tmp / "d"));
  EXPECT_TRUE(fs::is_directory(tmp / "d"));
  EXPECT_TRUE(fs::is_empty(tmp / "d"));
  // A missing directory is an error that names the path, not a success with nothing to do.
  util::Error err = dump::RemoveContents(tmp / "missing");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(tmp / "missing"), std::string::npos);
}

TEST(DumpUtil, RemoveContentsReportsTheFirstFailure) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  fs::create_directories(tmp / "d/locked");
  testing::WriteFile(tmp / "d/locked/f", "x");
  // The directory can still be listed, but without write permission its file cannot be unlinked,
  // so the removal fails inside it.
  fs::permissions(tmp / "d/locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(dump::RemoveContents(tmp / "d"));
  // Given back so that the temporary tree can be removed.
  fs::permissions(tmp / "d/locked", fs::perms::owner_all);
}

TEST(DumpUtil, JoinPathCleans) {
  EXPECT_EQ(dump::JoinPath("/opt/data", "client.crt"), "/opt/data/client.crt");
  EXPECT_EQ(dump::JoinPath("/opt/data/", "client.crt"), "/opt/data/client.crt");
  // The doubled slash and "." drop out and ".." cancels "c", leaving "a/b" in front of "x". At the
  // root ".." has nowhere to go, so the next line gives "/x".
  EXPECT_EQ(dump::JoinPath("a//b/./c/..", "x"), "a/b/x");
  EXPECT_EQ(dump::JoinPath("/", "../x"), "/x");
  EXPECT_EQ(dump::JoinPath("", ""), "");
}

TEST(DumpUtil, LocalFileExists) {
  TempDir tmp;
  // An empty file: existence counts, not size.
  testing::WriteFile(tmp / "f", "");
  EXPECT_TRUE(dump::LocalFileExists(tmp / "f"));
  EXPECT_TRUE(dump::LocalFileExists("/dev/null"));  // any kind that is not a directory
  EXPECT_FALSE(dump::LocalFileExists(tmp.path()));
  EXPECT_FALSE(dump::LocalFileExists(tmp / "missing"));
  EXPECT_FALSE(dump::LocalFileExists(""));
}

}  // namespace
}  // namespace quarndb
