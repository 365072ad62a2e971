// Certificates made at test time for TLS tests: a CA, a server certificate for 127.0.0.1 and a
// client certificate signed by it, and an unrelated CA with a server certificate of its own.
// Nothing here is committed: every run makes fresh keys in a temporary directory.
#ifndef QUARNDB_TESTS_CERTS_H_
#define QUARNDB_TESTS_CERTS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarndb::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

struct TestPKI {
  std::string dir;      // the directory the files were written to
  PemPair ca;           // files ca.crt / ca.key
  PemPair server;       // server.crt / server.key, signed by ca, for 127.0.0.1 and localhost
  PemPair client;       // client.crt / client.key, signed by ca
  PemPair otherCA;      // other-ca.crt / other-ca.key
  PemPair otherServer;  // other-server.crt / other-server.key, signed by otherCA
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Makes the certificates and writes them into `dir` (which must exist). Aborts the test
// process on an OpenSSL failure, which only a broken installation can cause.
TestPKI MakeTestPKI(const std::string& dir);

// A fresh empty temporary directory; removed by the caller (see TempDir).
std::string MakeTempDir();

// Owns a temporary directory and removes it with its contents.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether `cond` holds within `limit`, asked every 10 ms.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Writes `content` to `path` (replacing it).
void WriteFile(const std::string& path, const std::string& content);
// The content of `path`, or an empty text when it cannot be read.
std::string ReadAll(const std::string& path);

// Files a spawned program reads its standard input from and writes its standard output and
// error to; an empty name leaves that stream as this process has it.
struct StdFiles {
  std::string in, out, err;
};

// Starts the program `argv[0]` with the arguments `argv` in a child process whose standard
// streams are `files`. Returns the child's pid, or -1 when it could not be forked. A child
// that cannot open its files or run the program exits with status 127.
pid_t Spawn(const std::vector<std::string>& argv, const StdFiles& files);

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_CERTS_H_
