// One SetManyJSON of the client library against a running server, timed: N documents of about
// DOC_BYTES bytes each, made the same way as bench/setmany_node.js makes them, stored in one
// streamed call. Prints the documents, the seconds of the call, documents per second, the
// payload bytes and this process's peak resident memory. Used by scripts/bench_setmany.sh;
// run without arguments it prints its usage and exits successfully (so that running every
// benchmark binary does nothing here).
//
//   setmany_client --addr HOST:PORT --coll NAME [--docs N] [--doc-bytes B] [--drop-after]
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <quarndb/client/client.h>
#include <quarndb/collection.h>

namespace {

constexpr const char* kUsage =
    "usage: setmany_client --addr HOST:PORT --coll NAME [--docs N] [--doc-bytes B] "
    "[--drop-after]\n"
    "  Stores N (default 1000000) documents of about B (default 1024) bytes in database\n"
    "  \"bench\", collection NAME, with one SetManyJSON, and prints docs, seconds, docs/s,\n"
    "  bytes and peak RSS. --drop-after drops the collection afterwards.\n";

// Document i: {"_id":"doc0000042","seq":42,"text":"..."} padded to `bytes` with a text that
// varies with i. bench/setmany_node.js makes the same texts.
std::string MakeDoc(long i, long bytes) {
  char head[64];
  const int n = std::snprintf(head, sizeof head, R"({"_id":"doc%07ld","seq":%ld,"text":")", i, i);
  std::string doc(head, static_cast<size_t>(n));
  const long pad = bytes - n - 2;
  for (long k = 0; k < pad; ++k) doc += static_cast<char>('a' + (i + k) % 26);
  doc += "\"}";
  return doc;
}

// User and system time of this process so far.
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool ParseLong(std::string_view s, long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarndb;
  if (argc == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string addr, coll;
  long docs = 1000000, docBytes = 1024;
  bool dropAfter = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--drop-after") {
      dropAfter = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value of %s\n%s", argv[i], kUsage);
      return 2;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--addr") {
      addr = value;
    } else if (flag == "--coll") {
      coll = value;
    } else if (flag == "--docs") {
      ok = ParseLong(value, docs);
    } else if (flag == "--doc-bytes") {
      ok = ParseLong(value, docBytes);
    } else {
      std::fprintf(stderr, "unknown flag %s\n%s", argv[i - 1], kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "bad %s %s\n", argv[i - 1], argv[i]);
      return 2;
    }
  }
  if (addr.empty() || coll.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(docs));
  size_t bytes = 0;
  for (long i = 0; i < docs; ++i) {
    texts.push_back(MakeDoc(i, docBytes));
    bytes += texts.back().size();
  }

  auto cli = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr)});
  if (!cli.ok()) {
    std::fprintf(stderr, "client: %s\n", cli.error().message().c_str());
    return 1;
  }
  auto handle = (*cli)->DB("bench")->Collection(coll);
  if (!handle.ok()) {
    std::fprintf(stderr, "collection: %s\n", handle.error().message().c_str());
    return 1;
  }
  const double cpuStart = CPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  util::Result<std::vector<std::string>> ids = (*handle)->SetManyJSON(WriteOptions(), texts);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CPUSeconds() - cpuStart;
  if (!ids.ok()) {
    std::fprintf(stderr, "SetMany failed after %.2f s: %s\n", secs, ids.error().message().c_str());
    return 1;
  }
  if (ids->size() != texts.size()) {
    std::fprintf(stderr, "SetMany returned %zu identifiers for %zu documents\n", ids->size(),
                 texts.size());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "docs %ld\nseconds %.3f\ndocs/s %.0f\ncpu_seconds %.3f\nbytes %zu\npeak_rss_kib %ld\n", docs,
      secs, static_cast<double>(docs) / secs, cpu, bytes, ru.ru_maxrss);
  std::fflush(stdout);
  if (dropAfter) {
    if (util::Error err = (*handle)->Drop()) {
      std::fprintf(stderr, "drop: %s\n", err.message().c_str());
      return 1;
    }
  }
  return 0;
}
