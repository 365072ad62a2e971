// The client against a scripted server on loopback: what goes on the wire, deadlines, the
// handshake, TLS and backups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/certs.h"
#include "tests/fakeserver.h"
#include "util/file.h"
#include <quarndb/client/client.h>

namespace quarndb {
namespace {

using client::NewClient;
using testing::FakeServer;
using testing::StreamScript;
using testing::TempDir;
using namespace std::chrono_literals;

// Tests start a scripted FakeServer, point a client at it, make calls, and then judge both what
// the caller got back and which requests the server recorded. Replies, statuses and streams are
// set before the call they shape; a method with nothing set gets a default answer. An error value
// is true when something failed, so ASSERT_FALSE on a call means that it succeeded. Connect makes
// the plaintext clients and returns null after a failure, while the TLS tests build theirs from
// certificates made for the fixture.
std::shared_ptr<client::Client> Connect(const FakeServer& srv,
                                        std::chrono::nanoseconds timeout = 0ns) {
  util::Result<std::shared_ptr<client::Client>> c =
      NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(timeout)});
  // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. The
  // test is marked as failed and the caller gets null.
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

TEST(ClientWire, PingAndBackupCarryTheClientIdentity) {
  FakeServer srv;
  auto cli = Connect(srv);
  // Stops the test before a null client is dereferenced.
  ASSERT_TRUE(cli);
  ASSERT_FALSE(cli->Ping());
  TempDir tmp;
  ASSERT_FALSE(cli->BackupDB("OrbMetadata", tmp / "a.zip", {"c1", "c2"}));

  const auto pings = srv.RequestsOf<PingReq>("Ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].cliid(), cli->ID());
  EXPECT_EQ(pings[0].cliver(), "4.10.3");
  EXPECT_EQ(cli->ID().size(), 27u);

  const auto backups = srv.RequestsOf<BackupReq>("BackupDB");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].cliid(), cli->ID());
  EXPECT_EQ(backups[0].db(), "OrbMetadata");
  EXPECT_EQ(backups[0].pass(), "");
  // The repeated field is copied into a vector so that one comparison covers the number of names,
  // their text and their order.
  EXPECT_EQ(std::vector<std::string>(backups[0].colls().begin(), backups[0].colls().end()),
            (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(cli->ObjStreamChunkSize(), 8192);
  EXPECT_EQ(cli->NotChanSize(), 4096);
}

TEST(ClientWire, TwoClientsHaveDifferentIdentifiers) {
  FakeServer srv;
  auto a = Connect(srv), b = Connect(srv);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID(), b->ID());
}

// The calls run one after another, so the recorded order is fixed: requests 0 and 1 come from the
// ten-second client, 2 from the zero time-out and 3 from the negative one.
TEST(ClientDeadline, TimeoutBecomesTheDeadlineOfEveryCall) {
  FakeServer srv;
  TempDir tmp;
  auto timed = Connect(srv, 10s);
  ASSERT_FALSE(timed->Ping());
  ASSERT_FALSE(timed->BackupDB("x", tmp / "x.zip"));
  auto untimed = Connect(srv, 0ns);
  ASSERT_FALSE(untimed->Ping());
  auto negative = Connect(srv, -5s);
  ASSERT_FALSE(negative->BackupDB("x", tmp / "y.zip"));

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i : {0, 1}) {
    ASSERT_TRUE(reqs[i].deadline) << reqs[i].method;
    // What is left shrinks between the call and its arrival; a full second of slack keeps a slow
    // machine from failing the test.
    EXPECT_GT(*reqs[i].deadline, 9s);
    EXPECT_LE(*reqs[i].deadline, 10200ms);  // the wire encoding rounds the time-out up
  }
  // Zero and negative time-outs both mean no deadline. If -5s were simply added to the current
  // time, the call would have expired before it was sent.
  EXPECT_FALSE(reqs[2].deadline);
  EXPECT_FALSE(reqs[3].deadline);
}

TEST(ClientDeadline, HugeTimeoutSaturatesInsteadOfWrappingIntoThePast) {
  FakeServer srv;
  // The maximum is about 292 years in 64-bit nanoseconds. 290 years still fits by itself, but
  // added to a wall clock that counts from 1970 it passes the maximum, so both values would
  // overflow in a plain "now + timeout".
  const std::chrono::nanoseconds kHuge[] = {std::chrono::nanoseconds::max(),
                                            std::chrono::hours(24 * 365 * 290)};
  for (std::chrono::nanoseconds t : kHuge) {
    auto cli = Connect(srv, t);
    // An overflow into the past would already show here, as an expired deadline makes the call
    // fail.
    ASSERT_FALSE(cli->Ping()) << t.count();
  }
  for (const auto& r : srv.Requests()) {
    // No deadline at all, or one far away: never an expired one.
    if (r.deadline) {
      EXPECT_GT(*r.deadline, std::chrono::hours(24));
    }
  }
}

TEST(ClientHandshake, PingAndSrvVerFromManyThreads) {
  FakeServer srv;
  auto cli = Connect(srv);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference, which holds only because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads ping and odd ones ask for the versions, so four of each kind share one
        // client and both paths touch the remembered versions at the same time.
        if (t % 2 == 0) {
          if (cli->Ping()) ++failures;
        } else {
          util::Result<client::ServerVersion> v = cli->SrvVer();
          if (!v.ok() || v->srvVer != "4.10.0" || v->srvDLVer != "4.1.0") ++failures;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ClientHandshake, OldDataLayoutIsRefusedButRemembered) {
  FakeServer srv;
  PingRes old;
  old.set_srvver("3.9.9");
  old.set_srvdlver("3.9.9");
  srv.SetReply("Ping", old);
  auto cli = Connect(srv);
  util::Error err = cli->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "quarncli: server version 3.9.9 (data layout version 3.9.9) is not supported");
  // The client itself makes this error from a reply that arrived intact, so there is no underlying
  // cause to unwrap.
  EXPECT_FALSE(err.Unwrap());

  // The versions are stored even though the ping was refused. SrvVer can therefore tell a caller
  // which server it met, without failing on the layout again.
  util::Result<client::ServerVersion> v = cli->SrvVer();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->srvVer, "3.9.9");
  EXPECT_EQ(v->srvDLVer, "3.9.9");
  EXPECT_EQ(srv.Requests("Ping").size(), 1u);  // SrvVer sent nothing
}

// The first SrvVer has to ping to learn the versions; the second answers from memory, so two calls
// make one request.
TEST(ClientHandshake, SrvVerPingsOnceOnAFreshClient) {
  FakeServer srv;
  auto cli = Connect(srv);
  ASSERT_TRUE(cli->SrvVer().ok());
  util::Result<client::ServerVersion> v = cli->SrvVer();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->srvVer, "4.10.0");
  EXPECT_EQ(srv.Requests("Ping").size(), 1u);
}

// A ping that ends in a server error stores no versions, unlike one refused for its data layout.
// That is why the total is two: one request from Ping and one from SrvVer.
TEST(ClientHandshake, ServerErrorsPassThroughUnchanged) {
  FakeServer srv;
  srv.SetStatus("Ping", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away"));
  auto cli = Connect(srv);
  util::Error err = cli->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(util::StatusCode(err), util::kPermissionDenied);
  EXPECT_NE(err.message().find("go away"), std::string::npos);
  EXPECT_FALSE(cli->SrvVer().ok());  // not pinged: SrvVer tries again and fails again
  EXPECT_EQ(srv.Requests("Ping").size(), 2u);
}

TEST(ClientHandshake, NoOptionsGivesAClientWhoseFirstRequestFails) {
  util::Result<std::shared_ptr<client::Client>> c = NewClient();
  ASSERT_TRUE(c.ok());
  // An empty address cannot be dialled; the failure shows up at the first request.
  util::Error err = (*c)->Ping();
  EXPECT_TRUE(err);
}

TEST(ClientClose, ClosingSignalWakesEveryWaiter) {
  FakeServer srv;
  auto cli = Connect(srv);
  // Taken before Close, to show that a signal someone already holds is closed too, and not just
  // one asked for afterwards.
  auto sig = cli->ClosingChan();
  EXPECT_FALSE(sig->Closed());
  EXPECT_FALSE(cli->Close());
  EXPECT_FALSE(cli->Close());  // a second close is harmless
  // With a zero wait this only reports the present state, so the signal must be closed by the time
  // Close has returned.
  EXPECT_TRUE(sig->WaitFor(0ms));
  EXPECT_TRUE(cli->ClosingChan()->Closed());
  EXPECT_FALSE(cli->Ping());  // requests still go out after Close
}

// ---- BackupDB ----

class BackupTest : public ::testing::Test {
 protected:
  FakeServer srv;
  TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to stand above this line.
  std::string dest = tmp / "out.zip";
};

TEST_F(BackupTest, FileIsTheConcatenationOfTheChunksAndReplacesALongerFile) {
  testing::WriteFile(dest, std::string(10000, 'x'));
  // The empty second chunk must neither end the file nor count as an error: 4 + 0 + 70000 + 3
  // bytes give a file of 70007.
  srv.SetStream("BackupDB", "db", StreamScript{{"PK\x03\x04", "", std::string(70000, 'a'), "end"}});
  auto cli = Connect(srv);
  ASSERT_FALSE(cli->BackupDB("db", dest));
  EXPECT_EQ(testing::ReadAll(dest), "PK\x03\x04" + std::string(70000, 'a') + "end");
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets zero and at once puts the old
  // mask back. With a mask of 022 the expected mode is 0644.
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

// No stream is set for this database, so the server sends no chunk and ends well. The client must
// create the file even though it has nothing to write.
TEST_F(BackupTest, EmptyStreamIsAnEmptyFile) {
  auto cli = Connect(srv);
  ASSERT_FALSE(cli->BackupDB("db", dest));
  ASSERT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);
}

// The destination is emptied even when the server refuses before sending any data, so a failed
// backup costs the caller the old content.
TEST_F(BackupTest, RefusalLeavesAnEmptyFileAndTheStatus) {
  testing::WriteFile(dest, "old content");
  srv.SetStream("BackupDB", "db",
                StreamScript{{}, 0ms, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such db")});
  auto cli = Connect(srv);
  util::Error err = cli->BackupDB("db", dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(util::StatusCode(err), util::kNotFound);
  EXPECT_EQ(testing::ReadAll(dest), "");
}

// Chunks that came before the error stay in the file. A caller must go by the returned error,
// since the file's existence does not prove a complete backup.
TEST_F(BackupTest, BrokenStreamLeavesAPartialFile) {
  srv.SetStream("BackupDB", "db",
                StreamScript{{"one", "two"}, 0ms, grpc::Status(grpc::StatusCode::INTERNAL, "x")});
  auto cli = Connect(srv);
  util::Error err = cli->BackupDB("db", dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(util::StatusCode(err), util::kInternal);
  EXPECT_EQ(testing::ReadAll(dest), "onetwo");
}

TEST_F(BackupTest, DeadlineCoversTheWholeStream) {
  // Each chunk is quick, but together they outlast the one-second time-out.
  srv.SetStream("BackupDB", "db", StreamScript{{"a", "b", "c", "d", "e"}, 300ms});
  auto cli = Connect(srv, 1s);
  util::Error err = cli->BackupDB("db", dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(util::StatusCode(err), util::kDeadlineExceeded);
  const std::string got = testing::ReadAll(dest);
  // Some chunks arrive within the second but not all five. The exact number depends on timing, so
  // only the bounds of one to four bytes are checked.
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), 5u);
}

// The parent directory does not exist and is not created. The error is of the system kind and
// names the path, which tells it apart from a status sent by the server.
TEST_F(BackupTest, UnopenableDestinationLeavesNoFile) {
  srv.SetStream("BackupDB", "db", StreamScript{{"data"}});
  auto cli = Connect(srv);
  const std::string bad = tmp / "missing-dir/out.zip";
  util::Error err = cli->BackupDB("db", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), util::ErrorKind::kSystem);
  EXPECT_NE(err.message().find(bad), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bad));
}

// ---- RestoreDB ----

TEST(ClientRestore, SendsBlocksOf32KiBWithTheSameHeader) {
  FakeServer srv;
  TempDir tmp;
  auto cli = Connect(srv);
  struct Case {
    size_t size;
    std::vector<size_t> blocks;
  };
  // 65541 is 2 * 32768 + 5, so a short third block follows. 65536 divides evenly and must not be
  // followed by an empty block. An empty file sends no block at all, yet the restore succeeds.
  const Case cases[] = {{65541, {32768, 32768, 5}}, {65536, {32768, 32768}}, {0, {}}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string src = tmp / ("src" + std::to_string(round++));
    testing::WriteFile(src, std::string(c.size, 'z'));
    // The server keeps the requests of earlier rounds, so this count is also the index of the
    // first block of the current round.
    const size_t before = srv.Requests("RestoreDB").size();
    ASSERT_FALSE(cli->RestoreDB("target", src, {"a", "b"}));
    const auto reqs = srv.RequestsOf<RestoreReq>("RestoreDB");
    ASSERT_EQ(reqs.size() - before, c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      // The header fields are checked on every block, because each one repeats them rather than
      // leaving them to the first.
      const RestoreReq& r = reqs[before + i];
      EXPECT_EQ(r.bakfile().size(), c.blocks[i]);
      EXPECT_EQ(r.cliid(), cli->ID());
      EXPECT_EQ(r.db(), "target");
      EXPECT_EQ(r.colls_size(), 2);
      EXPECT_FALSE(r.drop());
      EXPECT_EQ(r.pass(), "");
    }
  }
}

// A source that cannot be opened is reported with its path, and no restore message reaches the
// server.
TEST(ClientRestore, MissingSourceSendsNothing) {
  FakeServer srv;
  auto cli = Connect(srv);
  util::Error err = cli->RestoreDB("db", "/nonexistent/backup.zip");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/nonexistent/backup.zip"), std::string::npos);
  EXPECT_TRUE(srv.Requests("RestoreDB").empty());
}

// ---- Handles ----

TEST(ClientHandles, CountDropAndListDBsPassErrorsAndReadAbsentFieldsAsZero) {
  FakeServer srv;
  auto cli = Connect(srv, 10s);
  // No reply is set, so the count is absent from the message, and protobuf reads an absent number
  // as zero. The call must treat that as a result, not as an error.
  util::Result<int64_t> n = cli->DB("d1")->Count("c1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  util::Result<std::vector<std::string>> dbs = cli->ListDBs();
  ASSERT_TRUE(dbs.ok());
  EXPECT_TRUE(dbs->empty());
  EXPECT_FALSE(cli->DB("")->Drop());
  const auto counts = srv.RequestsOf<CountReq>("Count");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].db(), "d1");
  EXPECT_EQ(counts[0].coll(), "c1");
  EXPECT_EQ(srv.RequestsOf<DropDBReq>("DropDB").at(0).db(), "");
  // The handle from DB uses the time-out of its client, so its calls carry a deadline as well.
  EXPECT_TRUE(srv.Requests("Count")[0].deadline);

  CountRes seven;
  seven.set_count(7);
  srv.SetReply("Count", seven);
  ListDBsRes names;
  // Added out of alphabetical order, so the comparison below fails if the client sorts the names.
  names.add_dbs("b");
  names.add_dbs("a");
  srv.SetReply("ListDBs", names);
  EXPECT_EQ(*cli->DB("d1")->Count("c1"), 7);
  EXPECT_EQ(*cli->ListDBs(), (std::vector<std::string>{"b", "a"}));

  // Count and ListDBs still have the replies set above; the status takes precedence over them.
  for (const char* m : {"Count", "DropDB", "ListDBs"}) {
    srv.SetStatus(m, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  }
  EXPECT_EQ(util::StatusCode(cli->DB("d1")->Count("c1").error()), util::kUnavailable);
  EXPECT_EQ(util::StatusCode(cli->DB("d1")->Drop()), util::kUnavailable);
  EXPECT_EQ(util::StatusCode(cli->ListDBs().error()), util::kUnavailable);
}

// ---- TLS ----

class TLSTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Needs the directory, so it must stay below tmp.
  testing::TestPKI pki = testing::MakeTestPKI(tmp.path());

  // Hands back the Result unchecked, so that each test can tell a failure of NewClient from one at
  // the first request. The time-out keeps a handshake that never completes from hanging the test.
  util::Result<std::shared_ptr<client::Client>> TLSClient(const std::string& addr,
                                                          const std::string& ca) {
    return NewClient({client::ClientOptionsFromURL("quarndb://" + addr), client::WithTimeout(5s),
                      client::WithTLSAuth(pki.path("client.crt"), pki.path("client.key"), ca)});
  }
};

TEST_F(TLSTest, HandshakeSucceedsWithTheRightCAAndClientCert) {
  // The server presents its own certificate and is given the CA to check the client's, so a
  // successful ping shows that both sides accepted each other.
  FakeServer srv(0, testing::ServerTLS{pki.server.cert, pki.server.key, pki.ca.cert});
  ASSERT_TRUE(srv.started());
  auto cli = TLSClient(srv.address(), pki.path("ca.crt"));
  ASSERT_TRUE(cli.ok()) << cli.error().message();
  EXPECT_FALSE((*cli)->Ping());
}

// The client's files are all usable, so NewClient succeeds. The mismatch appears only in the
// handshake of the first request, as an unavailable server, and the ping itself is never recorded.
TEST_F(TLSTest, ServerCertificateFromAnotherCAFailsThePing) {
  FakeServer srv(0, testing::ServerTLS{pki.otherServer.cert, pki.otherServer.key, pki.ca.cert});
  auto cli = TLSClient(srv.address(), pki.path("ca.crt"));
  ASSERT_TRUE(cli.ok());
  util::Error err = (*cli)->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(util::StatusCode(err), util::kUnavailable);
  EXPECT_TRUE(srv.Requests().empty());
}

// A client set up for TLS must not fall back to plaintext when the server does not speak TLS.
TEST_F(TLSTest, PlaintextServerFailsThePing) {
  FakeServer srv;
  auto cli = TLSClient(srv.address(), pki.path("ca.crt"));
  ASSERT_TRUE(cli.ok());
  EXPECT_TRUE((*cli)->Ping());
  EXPECT_TRUE(srv.Requests().empty());
}

// A CA file that can be read but holds no certificate passes NewClient and fails at the ping,
// whereas a missing CA file already fails NewClient.
TEST_F(TLSTest, CAFileWithoutCertificatesRefusesEveryServer) {
  FakeServer srv(0, testing::ServerTLS{pki.server.cert, pki.server.key, pki.ca.cert});
  for (const char* content : {"", "no certificates here\n"}) {
    SCOPED_TRACE(content);
    testing::WriteFile(tmp / "empty-ca.crt", content);
    auto cli = TLSClient(srv.address(), tmp / "empty-ca.crt");
    ASSERT_TRUE(cli.ok());
    EXPECT_TRUE((*cli)->Ping());
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(TLSTest, BadFilesFailNewClientWithoutDialling) {
  FakeServer srv(0, testing::ServerTLS{pki.server.cert, pki.server.key, pki.ca.cert});
  struct Case {
    std::string crt, key, ca, cause;
  };
  // Each row spoils one thing: a missing CA file, a key from another pair, a missing key, and a
  // key file given as the certificate. The last column is text that the cause must contain.
  const Case cases[] = {
      {pki.path("client.crt"), pki.path("client.key"), tmp / "missing-ca.crt", "missing-ca.crt"},
      {pki.path("client.crt"), pki.path("server.key"), pki.path("ca.crt"), "does not match"},
      {pki.path("client.crt"), tmp / "missing.key", pki.path("ca.crt"), "missing.key"},
      {pki.path("ca.key"), pki.path("client.key"), pki.path("ca.crt"), "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    auto cli = NewClient(
        {client::ClientOptionsFromURL(srv.url()), client::WithTLSAuth(c.crt, c.key, c.ca)});
    ASSERT_FALSE(cli.ok());
    // The outer message is the same in every case and names only the address; what went wrong is
    // found in the wrapped error.
    EXPECT_EQ(cli.error().message(),
              "quarncli: cannot connect to database server at " + srv.address());
    ASSERT_TRUE(cli.error().Unwrap());
    EXPECT_NE(cli.error().Unwrap().message().find(c.cause), std::string::npos)
        << cli.error().Unwrap().message();
  }
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace quarndb
