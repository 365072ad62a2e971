// Shows that BackupDB holds one chunk at a time: streams backups of growing size (64 MiB to
// 1 GiB, in 64 KiB chunks) from a scripted server over loopback into a file, and prints the
// throughput and the client's peak resident memory after each. The server runs in a child
// process so that the figure is the client's alone. A flat peak across sizes is the result to
// look for; what remains is the RPC framework's flow-control buffers and allocator arenas,
// which reach their bound within the first few hundred MiB (repeating the 1 GiB run adds
// nothing). Set DEST=/dev/null to leave the disk out of the throughput figure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/certs.h"
#include "tests/fakeserver.h"
#include <quarndb/client/client.h>

namespace {

constexpr int64_t kChunk = 64 * 1024;
constexpr int64_t kSizesMiB[] = {64, 256, 1024, 1024};

// Child: serves "big<MiB>" backups until the parent closes `done`.
[[noreturn]] void Serve(int portPipe, int done) {
  quarndb::testing::FakeServer srv;
  const std::string chunk(kChunk, 'z');
  for (int64_t mib : kSizesMiB) {
    srv.SetStream(
        "BackupDB", "big" + std::to_string(mib),
        quarndb::testing::StreamScript{{chunk}, {}, grpc::Status::OK, mib * 1024 * 1024 / kChunk});
  }
  const int port = srv.port();
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  char c;
  while (read(done, &c, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main() {
  using namespace quarndb;
  int portPipe[2], donePipe[2];
  if (pipe(portPipe) != 0 || pipe(donePipe) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(portPipe[0]);
    close(donePipe[1]);
    Serve(portPipe[1], donePipe[0]);
  }
  close(portPipe[1]);
  close(donePipe[0]);
  int port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) return 1;

  testing::TempDir tmp;
  const std::string dest = getenv("DEST") ? getenv("DEST") : tmp / "backup.zip";
  auto cli = client::NewClient(
      {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string(port))});
  int rc = 0;
  std::printf("%-10s %12s %22s\n", "size", "MB/s", "client peak RSS MiB");
  for (int64_t mib : kSizesMiB) {
    const auto start = std::chrono::steady_clock::now();
    if (util::Error err = (*cli)->BackupDB("big" + std::to_string(mib), dest)) {
      std::fprintf(stderr, "backup failed: %s\n", err.message().c_str());
      rc = 1;
      break;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto size = getenv("DEST") ? mib * 1024 * 1024 : std::filesystem::file_size(dest);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%6ld MiB %12.1f %22.1f\n", static_cast<long>(mib), size / secs / 1e6,
                ru.ru_maxrss / 1024.0);
    if (!getenv("DEST")) std::filesystem::remove(dest);
  }
  close(donePipe[1]);
  waitpid(child, nullptr, 0);
  return rc;
}
