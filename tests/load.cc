// Load test of quarndb-server: starts the server binary with a data directory, drives it from
// many threads with a mix of every kind of call (writes through the generated stubs; database
// listing, counts, backups and restores through the client library) for a while, then stops it.
// Prints the calls made per kind, the errors, and the server's peak resident memory. Exits 1 on
// any error (an expected NOT_FOUND is not one) or when the server does not stop cleanly.
//
//   quarndb-load --server build/bin/quarndb-server [--threads 32] [--seconds 60]
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarndb.grpc.pb.h"
#include <quarndb/client/client.h>
#include <quarndb/client/database.h>

namespace {

using Clock = std::chrono::steady_clock;

// A free loopback port (the kernel's choice, released for the server to bind).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port asked for is 0 and bind picks a free one; getsockname then reads it back.
  // If either call fails the function returns 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Peak resident memory of process `pid` in KiB (VmHWM), or -1.
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 6 characters long. stol skips the blanks after it and stops at the unit, so
    // "VmHWM:   20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The tally shared by all worker threads. Each public method takes the mutex itself, so none of
// them may call another while holding it.
class Stats {
 public:
  void Count(const std::string& op) {
    std::scoped_lock lock(mu_);
    ++ops_[op];
  }
  void Error(const std::string& op, const std::string& msg) {
    std::scoped_lock lock(mu_);
    // Only the first ten errors are printed, but every one is counted, and the count decides the
    // exit status.
    if (errors_++ < 10) std::fprintf(stderr, "error: %s: %s\n", op.c_str(), msg.c_str());
  }
  long errors() {
    std::scoped_lock lock(mu_);
    return errors_;
  }
  void Print() {
    std::scoped_lock lock(mu_);
    long total = 0;
    for (const auto& [op, n] : ops_) {
      std::printf("  %-10s %ld\n", op.c_str(), n);
      total += n;
    }
    std::printf("  %-10s %ld\n", "total", total);
  }

 private:
  std::mutex mu_;
  std::map<std::string, long> ops_;
  long errors_ = 0;
};

void Check(Stats& stats, const std::string& op, const grpc::Status& st, bool not_found_ok) {
  // A call is counted before its outcome is looked at, so the totals include failed calls.
  stats.Count(op);
  if (st.ok() || (not_found_ok && st.error_code() == grpc::StatusCode::NOT_FOUND)) return;
  stats.Error(op, std::to_string(st.error_code()) + " " + st.error_message());
}

void Worker(int t, const std::shared_ptr<grpc::Channel>& ch,
            const std::shared_ptr<quarndb::client::Client>& cli, const std::string& tmp,
            Clock::time_point end, Stats& stats) {
  // Each thread has its own stub, while the channel below it is shared, as gRPC allows.
  auto db = QuarnDBService::NewStub(ch);
  // Seeding with the thread number gives each thread its own sequence of keys, the same on every
  // run.
  std::mt19937 rnd(static_cast<unsigned>(t));
  // Four collections for all threads: with 32 threads, eight work on each, and the 500 possible
  // keys make their writes, reads and deletes meet on the same documents.
  const std::string coll = "c" + std::to_string(t % 4);
  auto id = [&] { return "k" + std::to_string(rnd() % 500); };
  const std::string pad(static_cast<size_t>(100 + t * 10), 'p');
  // The time is checked between calls only, so a call begun just before `end` still finishes or
  // runs into its own deadline.
  for (long i = 0; Clock::now() < end; ++i) {
    // A ClientContext serves a single call, hence a new one each round. The rounds that go through
    // the client library leave it unused.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    switch (i % 10) {
      case 0:
      case 1: {
        SetReq req;
        req.set_db("load");
        req.set_coll(coll);
        req.set_obj(R"({"_id":")" + id() + R"(","n":)" + std::to_string(i) + R"(,"p":")" + pad +
                    "\"}");
        // Two rounds in ten are a Set, and of the four in twenty rounds (0, 1, 10, 11) only round
        // 1 sets an expiry. The value is in nanoseconds: 50 * 1000000 is 50 ms.
        if (i % 20 == 1) req.set_ttl(int64_t{50} * 1000000);  // expires in 50 ms
        SetRes res;
        Check(stats, "Set", db->Set(&ctx, req, &res), false);
        break;
      }
      case 2: {
        auto stream = db->SetMany(&ctx);
        SetManyReq req;
        req.set_db("load");
        req.set_coll(coll);
        for (int k = 0; k < 20; ++k) {
          req.add_objs(R"({"_id":")" + id() + R"(","m":)" + std::to_string(k) + "}");
        }
        stream->Write(req);
        // Closing the sending side tells the server that the batch is complete. The replies are
        // then read to the end, since Finish expects no message to be left.
        stream->WritesDone();
        SetManyRes res;
        while (stream->Read(&res)) {
        }
        Check(stats, "SetMany", stream->Finish(), false);
        break;
      }
      case 3: {
        GetReq req;
        req.set_db("load");
        req.set_coll(coll);
        req.set_docid(id());
        GetRes res;
        Check(stats, "Get", db->Get(&ctx, req, &res), true);
        break;
      }
      case 4: {
        FindReq req;
        req.set_db("load");
        req.set_coll(coll);
        // The bound is this thread's own round number, so a match needs a document from a writer
        // further along in its loop. Finding none is normal, which is why NOT_FOUND is accepted
        // below.
        req.set_conds(R"([{"fld":"n","op":"$gt","val":)" + std::to_string(i) + "}]");
        req.set_l(50);
        auto reader = db->Find(&ctx, req);
        FindRes res;
        while (reader->Read(&res)) {
        }
        Check(stats, "Find", reader->Finish(), true);
        break;
      }
      case 5: {
        DelReq req;
        req.set_db("load");
        req.set_coll(coll);
        req.set_docid(id());
        DelRes res;
        Check(stats, "Del", db->Del(&ctx, req, &res), true);
        break;
      }
      case 6: {
        stats.Count("Count");
        auto n = cli->DB("load")->Count(coll);
        // Unlike the calls that pass through Check with NOT_FOUND allowed, any error counts here.
        if (!n.ok()) stats.Error("Count", n.error().message());
        break;
      }
      case 7: {
        stats.Count("ListDBs");
        auto dbs = cli->ListDBs();
        if (!dbs.ok()) stats.Error("ListDBs", dbs.error().message());
        break;
      }
      case 8: {
        // Backups are rarer than the other calls: of rounds 8, 18, 28 and 38 only the first makes
        // one, and the other three do nothing.
        if (i % 40 != 8) break;
        // One archive per thread, so no thread overwrites a file that another is restoring from.
        // The target databases are shared by threads with equal t % 4.
        const std::string file = tmp + "/b" + std::to_string(t) + ".zip";
        stats.Count("BackupDB");
        if (quarndb::util::Error err = cli->BackupDB("load", file, {coll})) {
          stats.Error("BackupDB", err.message());
          break;
        }
        stats.Count("RestoreDB");
        if (quarndb::util::Error err = cli->RestoreDB("load_r" + std::to_string(t % 4), file)) {
          stats.Error("RestoreDB", err.message());
        }
        break;
      }
      default: {
        CountReq req;
        req.set_db("load");
        req.set_coll(coll);
        CountRes res;
        // Tallied under its own name to keep it apart from the counts made through the client
        // library.
        Check(stats, "CountRaw", db->Count(&ctx, req, &res), true);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int threads = 32;
  int seconds = 60;
  // Arguments are read in pairs. An unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    int n = 0;
    // `n` stays 0 when the value is no number, and the range check after the loop then rejects it
    // for --threads and --seconds.
    std::from_chars(value.data(), value.data() + value.size(), n);
    if (flag == "--server") {
      server = value;
    } else if (flag == "--threads") {
      threads = n;
    } else if (flag == "--seconds") {
      seconds = n;
    }
  }
  if (server.empty() || threads < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: quarndb-load --server BIN [--threads N] [--seconds N]\n");
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarndb-load-XXXXXX").string();
  // mkdtemp writes the generated name over the X's in place, so it needs the writable string.
  const std::string tmp = ::mkdtemp(tmpl.data());
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  const std::string data = tmp + "/data", log = tmp + "/server.log";

  // The fork comes before the first use of gRPC: threads that the library starts would not exist
  // in the child.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server's stderr goes to the log, and so does the message of a failed exec. The parent
    // scans this file once the server has ended.
    std::freopen(log.c_str(), "w", stderr);
    ::execl(server.c_str(), server.c_str(), "--listen", addr.c_str(), "--data-dir", data.c_str(),
            "--log-level", "warn", static_cast<char*>(nullptr));
    std::perror("exec");
    ::_exit(127);
  }
  auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60))) {
    std::fprintf(stderr, "server did not come up at %s (log %s)\n", addr.c_str(), log.c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  auto cli = quarndb::client::NewClient({quarndb::client::ClientOptionsFromURL("quarndb://" + addr),
                                         quarndb::client::WithTimeout(std::chrono::seconds(60))});
  if (!cli.ok()) {
    std::fprintf(stderr, "client: %s\n", cli.error().message().c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }

  std::printf("%d threads for %d s against %s (pid %d)\n", threads, seconds, addr.c_str(), pid);
  Stats stats;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    workers.emplace_back([&, t] { Worker(t, ch, *cli, tmp, end, stats); });
  }
  for (std::thread& w : workers) w.join();
  // Read while the server still runs: once it has exited, its status file no longer has the VmHWM
  // line.
  long rss = PeakRssKiB(pid);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  stats.Print();
  std::printf("errors: %ld\n", stats.errors());
  std::printf("server peak RSS: %.1f MiB\n", static_cast<double>(rss) / 1024);
  // A server ended by a signal fails the first half; one that exited by itself must also have
  // returned 0.
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean)
    std::printf("server did not stop cleanly (status %d); log: %s\n", status, log.c_str());
  std::ifstream logf(log);
  std::string line;
  int shown = 0;
  bool sanitizer = false;
  while (std::getline(logf, line)) {
    bool report = line.find("Sanitizer") != std::string::npos;
    sanitizer |= report;
    // The counter moves only for lines that match, so the cap is 20 printed lines. A sanitizer
    // report past the cap still fails the run, whereas WARN and ERROR lines are shown without
    // affecting the result.
    if ((report || line.find("WARN") != std::string::npos ||
         line.find("ERROR") != std::string::npos) &&
        shown++ < 20) {
      std::printf("server: %s\n", line.c_str());
    }
  }
  if (sanitizer) std::printf("the server reported a sanitizer finding; log: %s\n", log.c_str());
  bool ok = stats.errors() == 0 && clean && !sanitizer;
  // After a failure the directory stays, so that the log named in the messages can be read.
  if (ok) std::filesystem::remove_all(tmp);
  return ok ? 0 : 1;
}
