// The quarndb-dump binary itself, run in a temporary working directory against a scripted
// server on its fixed address 127.0.0.1:57888. Tests sharing that port never run at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/certs.h"
#include "tests/fakeserver.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::StreamScript;
using testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the dump binary with no arguments in `cwd`.
Outcome RunDump(const std::string& cwd) {
  Outcome o;
  const std::string outPath = cwd + "/.stdout", errPath = cwd + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) {
      _exit(127);
    }
    execl(QUARNDB_DUMP_BIN, QUARNDB_DUMP_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  o.out = testing::ReadAll(outPath);
  o.err = testing::ReadAll(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return o;
}

TEST(DumpBinary, ServerDown) {
  TempDir cwd;
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("panic: Ping failed", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(cwd / "dump"));
}

TEST(DumpBinary, SuccessPrintsOnlyBackupCompleted) {
  FakeServer srv(57888);
  ASSERT_TRUE(srv.started()) << "127.0.0.1:57888 is busy";
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"m"}});
  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"s"}});
  TempDir cwd;
  fs::create_directories(cwd / "dump/old");
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Backup completed\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(cwd / "dump/old"));
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbMetadata.zip"), "m");
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbSync.zip"), "s");
}

TEST(DumpBinary, DumpIsARegularFile) {
  FakeServer srv(57888);
  ASSERT_TRUE(srv.started());
  TempDir cwd;
  testing::WriteFile(cwd / "dump", "file");
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("panic: MkdirAll failed", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST(DumpBinary, RefusedSecondBackup) {
  FakeServer srv(57888);
  ASSERT_TRUE(srv.started());
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"whole"}});
  srv.SetStream("BackupDB", "OrbSync",
                StreamScript{{}, {}, grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire")});
  TempDir cwd;
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("panic: Backup of OrbSync failed", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("disk on fire"), std::string::npos);
  // The run failed: the dump directory holds what it held before (nothing), not the complete
  // first archive of a dump that is not whole.
  EXPECT_TRUE(fs::is_empty(cwd / "dump"));
}

}  // namespace
}  // namespace quarndb
