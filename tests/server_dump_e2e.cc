// The dump tool end to end against quarndb-server: the binary on its fixed port 127.0.0.1:57888
// with the demo seed, the dump's run over mutual TLS, and a backup -> drop -> restore round trip
// through the client library.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "dump/run.h"
#include "server/server.h"
#include "tests/certs.h"
#include "tests/localserver.h"
#include <quarndb/client/client.h>

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::StartServerOn;
using testing::TempDir;

// Entry name -> content of every entry of the zip file at `path`; fails the test when libzip
// does not accept the archive.
std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks and refuse an archive that fails
  // them.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << path;
  // ASSERT macros need a void function, so failures here are recorded with EXPECT and the function
  // returns what it has.
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (!f) continue;
    std::string data;
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    // zip_fread gives 0 at the end of an entry and a negative value on an error, so anything but 0
    // means the loop stopped early.
    EXPECT_EQ(n, 0) << "damaged entry in " << path;
    zip_fclose(f);
    out[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)] = data;
  }
  zip_close(za);
  return out;
}

// Counts newline characters, so a last line without one is left out: "a\nb" gives 1.
size_t Lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Kept in byte order ('M' before 'S' before '_'), because the test below compares it with a sorted
// directory listing.
const char* const kDemoArchives[] = {"OrbMetadata.zip", "OrbSync.zip", "Orb_a1b2c3.zip",
                                     "Orb_d4e5f6.zip", "Orb_g7h8i9.zip"};

TEST(DumpAgainstServer, BinaryBacksUpEveryDemoDatabase) {
  // The binary is run without arguments, so the server has to be at the address it uses by itself.
  auto srv = StartServerOn("127.0.0.1:57888");
  ASSERT_TRUE(srv) << "127.0.0.1:57888 is busy";
  TempDir cwd;
  const pid_t pid = fork();
  // The child leaves through _exit, which skips the exit handlers and stdio buffers copied from
  // the test process.
  if (pid == 0) {
    // Changes the directory in the child only; the tool writes its dump directory below the
    // current one.
    if (chdir(cwd.path().c_str()) != 0) _exit(127);
    if (!freopen((cwd / "out").c_str(), "w", stdout)) _exit(127);
    // Returns only when the program could not be started; the 127 that follows then fails the exit
    // status check in the parent. The cast is needed because a variadic call does not turn a plain
    // null into a pointer.
    execl(QUARNDB_DUMP_BIN, QUARNDB_DUMP_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(testing::ReadAll(cwd / "out"), "Backup completed\n");

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(cwd / "dump")) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, std::vector<std::string>(std::begin(kDemoArchives), std::end(kDemoArchives)));
  auto meta = ReadZip(cwd / "dump/OrbMetadata.zip");
  // Indexing the map inserts an empty string for a missing entry, which would count as 0 lines and
  // fail here.
  EXPECT_EQ(Lines(meta["VirtualSites.jsonl"]), 3u);
  EXPECT_EQ(meta.size(), 3u);
  for (const char* f : kDemoArchives)
    EXPECT_FALSE(ReadZip(cwd / ("dump/" + std::string(f))).empty()) << f;
}

TEST(DumpAgainstServer, RunOverMutualTLS) {
  TempDir certs;
  testing::MakeTestPKI(certs.path());  // ca.crt, server.*, client.* side by side
  auto srv = StartServerOn("127.0.0.1:0", certs.path());
  ASSERT_TRUE(srv);
  TempDir work;
  dump::Settings s;
  s.endpoint = "quarndb://127.0.0.1:" + std::to_string(srv->port());
  s.dataDir = certs.path();
  s.dumpDir = work / "dump";
  std::ostringstream out;
  util::Error err = dump::Run(s, out, std::cerr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "Backup completed\n");
  for (const char* f : kDemoArchives)
    EXPECT_TRUE(fs::exists(work / ("dump/" + std::string(f)))) << f;

  // Without the client certificates the TLS server cannot be used.
  TempDir empty;
  // Only the certificate directory and the timeout change; the endpoint is the one that has just
  // worked.
  s.dataDir = empty.path();
  s.timeout = std::chrono::seconds(2);
  EXPECT_TRUE(dump::Run(s, out, std::cerr));
}

TEST(DumpAgainstServer, BackupDropRestoreGivesIdenticalDocuments) {
  auto srv = StartServerOn("127.0.0.1:0");
  ASSERT_TRUE(srv);
  auto cli = client::NewClient(
      {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string(srv->port())),
       client::WithTimeout(std::chrono::seconds(10))});
  ASSERT_TRUE(cli.ok()) << cli.error().message();
  TempDir work;
  const std::string before = work / "before.zip", after = work / "after.zip";
  // The only copy of the database once it is dropped; the restore below reads it back.
  ASSERT_FALSE((*cli)->BackupDB("Orb_d4e5f6", before));
  ASSERT_FALSE((*cli)->DB("Orb_d4e5f6")->Drop());
  EXPECT_TRUE((*cli)->BackupDB("Orb_d4e5f6", after));  // gone
  ASSERT_FALSE((*cli)->RestoreDB("Orb_d4e5f6", before));
  ASSERT_FALSE((*cli)->BackupDB("Orb_d4e5f6", after));
  auto a = ReadZip(before), b = ReadZip(after);
  EXPECT_EQ(a.size(), 2u);
  // Compares entries by name and unpacked content, so differences in the archives' timestamps or
  // entry order do not count.
  EXPECT_EQ(a, b);  // same envelopes, metadata included
}

}  // namespace
}  // namespace quarndb
