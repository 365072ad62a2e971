// The quarndb-dump binary itself, run in a temporary working directory against a scripted
// server on its fixed address 127.0.0.1:57888. Tests sharing that port never run at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/certs.h"
#include "tests/fakeserver.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::StreamScript;
using testing::TempDir;
using namespace std::chrono_literals;

// Runs the built dump binary as a child process and judges it by its exit status, its two output
// streams, the files it leaves under ./dump and the requests a scripted server recorded. Except
// where the server is meant to be down, a test scripts DumpServer first, because a run connects to
// the fixed port as soon as it starts. RunDump covers a run from start to end; a test that must
// act while the run is going holds a DumpProcess and ends it with Wait or Kill.
struct Outcome {
  // Stays -1 for a child ended by a signal, which has no exit code.
  int status = -1;
  std::string out, err;
};

// How a dump process is started.
struct DumpOptions {
  std::vector<std::string> args;
  std::optional<uid_t> user;  // run as this user (and group) instead of the test's
  std::string binary = QUARNDB_DUMP_BIN;
};

// One process of the dump binary, started in `cwd`; its output goes to files in a directory of
// its own, so the working directory may be one the process cannot write.
class DumpProcess {
 public:
  // `opts` is taken by value because argv points into its strings, which must be writable and live
  // until execv.
  explicit DumpProcess(const std::string& cwd, DumpOptions opts = {}) {
    const std::string outPath = logs_ / "stdout", errPath = logs_ / "stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened before the change of user: the descriptors stay usable afterwards even if the new
      // user could not open these paths.
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Each failing setup step exits with its own code, 127 down to 124, so the status tells
      // which one broke. _exit skips the exit handlers and buffered output that the fork copied
      // from the test.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      // The group changes first; once setuid has given up root, setgid would be refused.
      if (opts.user && (::setgid(*opts.user) != 0 || ::setuid(*opts.user) != 0)) ::_exit(126);
      if (::chdir(cwd.c_str()) != 0) ::_exit(125);
      std::vector<char*> argv{opts.binary.data()};
      for (std::string& a : opts.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(opts.binary.c_str(), argv.data());
      ::_exit(124);
    }
  }
  // Ends and reaps the child even when a fatal assertion leaves the test early.
  ~DumpProcess() {
    if (!done_) Kill();
  }
  pid_t pid() const { return pid_; }

  // Waits for the process to end.
  Outcome Wait() {
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    // Keeps the destructor from signalling a pid that the system may have reused since the child
    // was reaped.
    done_ = true;
    Outcome o;
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    o.out = testing::ReadAll(logs_ / "stdout");
    o.err = testing::ReadAll(logs_ / "stderr");
    return o;
  }
  // SIGKILL gives the run no chance to tidy up. Reaping it here means it writes nothing more by
  // the time the test looks at its files.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    done_ = true;
  }

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  bool done_ = false;
};

Outcome RunDump(const std::string& cwd, DumpOptions opts = {}) {
  return DumpProcess(cwd, std::move(opts)).Wait();
}

// A scripted server on the dump's fixed address whose product has no virtual site.
struct DumpServer : FakeServer {
  DumpServer() : FakeServer(57888) {
    // An empty JSON list: the run finds no site and backs up the two fixed databases only.
    SetStream("Find", "OrbMetadata/VirtualSites", StreamScript{{"[]"}});
  }
};

bool BackupStarted(const FakeServer& srv, const std::string& db) {
  for (const BackupReq& r : srv.RequestsOf<BackupReq>("BackupDB")) {
    if (r.db() == db) return true;
  }
  return false;
}

// The absent ./dump shows that the ping comes before any directory is made. Comparing rfind(text,
// 0) with 0 checks that the message starts with the text and leaves its rest open.
TEST(DumpBinary, ServerDown) {
  TempDir cwd;
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("panic: Ping failed", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(cwd / "dump"));
}

TEST(DumpBinary, SuccessPrintsOnlyBackupCompleted) {
  DumpServer srv;
  ASSERT_TRUE(srv.started()) << "127.0.0.1:57888 is busy";
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"m"}});
  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"s"}});
  TempDir cwd;
  fs::create_directories(cwd / "dump");
  testing::WriteFile(cwd / "dump/.quarndb-dump-OrbSync.zip.tmp", "interrupted");
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Backup completed\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbMetadata.zip"), "m");
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbSync.zip"), "s");
  EXPECT_FALSE(fs::exists(cwd / "dump/.quarndb-dump-OrbSync.zip.tmp"));
}

// An empty string counts as an argument too. The empty request list shows that the refusal comes
// even before the ping.
TEST(DumpBinary, AnyArgumentIsRefusedBeforeAnythingIsTouched) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  TempDir cwd;
  fs::create_directories(cwd / "dump");
  testing::WriteFile(cwd / "dump/keep.cc", "source");
  for (const char* arg : {"--help", "-h", "backup", ""}) {
    SCOPED_TRACE(arg);
    DumpOptions opts;
    opts.args = {arg};
    Outcome o = RunDump(cwd.path(), opts);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "quarndb-dump takes no arguments; its manual: man quarndb-dump\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(testing::ReadAll(cwd / "dump/keep.cc"), "source");
}

TEST(DumpBinary, DumpIsARegularFile) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  TempDir cwd;
  testing::WriteFile(cwd / "dump", "file");
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("panic: MkdirAll failed", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST(DumpBinary, RefusedSecondBackup) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"whole"}});
  // The fields are the chunks, the pause, the final status and a repeat count; no chunks and a
  // failing status make a backup refused before any data.
  srv.SetStream("BackupDB", "OrbSync",
                StreamScript{{}, {}, grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire")});
  TempDir cwd;
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("panic: Backup of OrbSync failed", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("disk on fire"), std::string::npos);
  // The completed archive is in place, the refused one was never written.
  std::vector<std::string> names;
  // The iterator also returns names with a leading dot, so a leftover temporary file would fail
  // the comparison.
  for (const auto& e : fs::directory_iterator(cwd / "dump")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"OrbMetadata.zip"});
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbMetadata.zip"), "whole");
}

// A backup stream of `chunks` chunks of 1 KiB each, one every 100 ms, and the archive it makes.
StreamScript SlowStream(int chunks) {
  // SlowStream(30) lasts about 3 s and makes 30 * 1024 = 30720 bytes.
  return StreamScript{{std::string(1024, 'x')}, 100ms, grpc::Status::OK, chunks};
}
std::string SlowArchive(int chunks) { return std::string(1024 * size_t(chunks), 'x'); }

TEST(DumpBinary, OneRunAtATime) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  srv.SetStream("BackupDB", "OrbMetadata", SlowStream(30));
  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"s"}});

  {
    SCOPED_TRACE("a second run started during the first one's long stream");
    TempDir cwd;
    DumpProcess first(cwd.path());
    // The lock is taken before the first backup is requested, so once the server has seen that
    // request the second run must meet the lock.
    ASSERT_TRUE(testing::Eventually([&] { return BackupStarted(srv, "OrbMetadata"); }, 20s));
    Outcome second = RunDump(cwd.path());
    EXPECT_EQ(second.status, 2);
    // execv keeps the pid that fork returned, so the test knows the number the message must name.
    EXPECT_EQ(second.err, "panic: Another run of quarndb-dump (pid " + std::to_string(first.pid()) +
                              ") is writing into ./dump\n");
    EXPECT_EQ(second.out, "");
    Outcome o = first.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbMetadata.zip"), SlowArchive(30));
    EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbSync.zip"), "s");
  }
  {
    SCOPED_TRACE("two runs started together");
    TempDir cwd;
    DumpProcess a(cwd.path()), b(cwd.path());
    Outcome oa = a.Wait(), ob = b.Wait();
    // Either run may win, so the pair is checked: the smaller status must be 0 and the larger 2.
    EXPECT_EQ(std::min(oa.status, ob.status), 0) << oa.err << ob.err;
    EXPECT_EQ(std::max(oa.status, ob.status), 2) << oa.err << ob.err;
    const Outcome& loser = oa.status == 2 ? oa : ob;
    EXPECT_EQ(loser.err.rfind("panic: Another run of quarndb-dump", 0), 0u) << loser.err;
    EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbMetadata.zip"), SlowArchive(30));
    EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbSync.zip"), "s");
  }
}

TEST(DumpBinary, AKilledRunLeavesEveryArchiveCompleteAndTheNextOneTidiesUp) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  TempDir cwd;
  fs::create_directories(cwd / "dump");
  testing::WriteFile(cwd / "dump/OrbMetadata.zip", "old meta");
  testing::WriteFile(cwd / "dump/OrbSync.zip", "old sync");
  srv.SetStream("BackupDB", "OrbMetadata", StreamScript{{"new meta"}});
  // About 10 s of streaming, which leaves time to see the temporary file grow and kill the run
  // before the archive is whole.
  srv.SetStream("BackupDB", "OrbSync", SlowStream(100));
  const fs::path streaming = cwd / "dump/.quarndb-dump-OrbSync.zip.tmp";
  {
    DumpProcess run(cwd.path());
    // Killed in the middle of the second backup, after the first archive was replaced.
    ASSERT_TRUE(testing::Eventually(
        [&] { return fs::exists(streaming) && fs::file_size(streaming) > 0; }, 20s));
    run.Kill();
  }
  // The first archive was finished and put in place before the kill; the second one's chunks had
  // gone to the temporary file only.
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbMetadata.zip"), "new meta");
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbSync.zip"), "old sync");

  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"new sync"}});
  Outcome o = RunDump(cwd.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(testing::ReadAll(cwd / "dump/OrbSync.zip"), "new sync");
  EXPECT_FALSE(fs::exists(streaming));
}

TEST(DumpBinary, WritesIntoADumpDirectoryWhoseParentItCannotWrite) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  srv.SetStream("BackupDB", "OrbSync", StreamScript{{"s"}});
  TempDir top;
  const std::string cwd = top / "shared";
  fs::create_directories(cwd + "/dump");
  DumpOptions opts;
  // Permission bits do not stop root, so as root the read-only parent would prove nothing without
  // a change of user.
  if (::geteuid() == 0) {
    // As root: the run is another user's, who owns ./dump only. The binary is copied where that
    // user can reach it.
    constexpr uid_t kNobody = 65534;
    opts.user = kNobody;
    opts.binary = top / "quarndb-dump";
    fs::copy_file(QUARNDB_DUMP_BIN, opts.binary);
    // The other user must pass through `top` to reach both the binary and the working directory.
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown((cwd + "/dump").c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod((cwd + "/dump").c_str(), 0700), 0);
  // Comes after everything below it exists, since 0555 forbids creating entries. Write access
  // returns after the run so that the tree can be removed.
  ASSERT_EQ(::chmod(cwd.c_str(), 0555), 0);
  Outcome o = RunDump(cwd, opts);
  ::chmod(cwd.c_str(), 0755);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Backup completed\n");
  EXPECT_EQ(testing::ReadAll(cwd + "/dump/OrbSync.zip"), "s");
}

// A mount made for one test, detached when the test ends however it ends.
class Mount {
 public:
  // Keeps a failure instead of reporting it, so that a test can skip where mounting is not
  // permitted.
  Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
        const char* data)
      : target_(target) {
    ok_ = ::mount(source.c_str(), target.c_str(), type, flags, data) == 0;
    // Read at once, before another call can change errno; it means something only when ok() is
    // false.
    errno_ = errno;
  }
  ~Mount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  int error() const { return errno_; }

 private:
  std::string target_;
  bool ok_ = false;
  int errno_ = 0;
};

TEST(DumpBinary, AMountedVolumeAtDumpWithRoomForOneMoreArchive) {
  DumpServer srv;
  ASSERT_TRUE(srv.started());
  // Archives of 300 KiB; the volume holds the previous dump of 600 KiB and one archive more.
  const int chunks = 300;
  srv.SetStream("BackupDB", "OrbMetadata",
                StreamScript{{std::string(1024, 'm')}, 0ms, grpc::Status::OK, chunks});
  srv.SetStream("BackupDB", "OrbSync",
                StreamScript{{std::string(1024, 's')}, 0ms, grpc::Status::OK, chunks});
  struct Case {
    const char* name;
    bool bind;     // a bind mount of a directory instead of a tmpfs
    bool symlink;  // ./dump is a symbolic link to the mount's root
  };
  // A mount point cannot be renamed or replaced, so the run has to work inside it. Only the two
  // tmpfs cases limit the room.
  for (const Case c : {Case{"tmpfs mount point", false, false}, Case{"bind mount", true, false},
                       Case{"symbolic link to a mount's root", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir cwd, elsewhere;
    const std::string volume = c.symlink ? elsewhere / "volume" : cwd / "dump";
    fs::create_directories(volume);
    if (c.symlink) fs::create_directory_symlink(volume, cwd / "dump");
    // Declared after both directories, so the mount is detached before they are destroyed.
    std::optional<Mount> mnt;
    if (c.bind) {
      fs::create_directories(elsewhere / "disk");
      mnt.emplace(elsewhere / "disk", volume, nullptr, MS_BIND, nullptr);
    } else {
      // Two old archives and one new one take 900 KiB of the 1000. Writing both new ones before
      // replacing an old one would need 1200 KiB and fail.
      mnt.emplace("none", volume, "tmpfs", 0, "size=1000k");
    }
    if (!mnt->ok()) GTEST_SKIP() << "cannot mount here: " << std::strerror(mnt->error());
    // Written after mounting, or the mount would hide the files from the run.
    testing::WriteFile(volume + "/OrbMetadata.zip", std::string(300 * 1024, 'o'));
    testing::WriteFile(volume + "/OrbSync.zip", std::string(300 * 1024, 'o'));
    Outcome o = RunDump(cwd.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Backup completed\n");
    EXPECT_EQ(testing::ReadAll(volume + "/OrbMetadata.zip"), std::string(300 * 1024, 'm'));
    EXPECT_EQ(testing::ReadAll(volume + "/OrbSync.zip"), std::string(300 * 1024, 's'));
  }
}

}  // namespace
}  // namespace quarndb
