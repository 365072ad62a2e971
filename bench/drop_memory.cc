// Memory given back after a drop: a store with a data directory takes one batch of large
// documents, its database is dropped, and the process's resident memory is printed at each step:
// before, with the documents stored, after the drop, and after Store::GiveBackMemory (what the
// server's housekeeping thread calls once a second). Run it with the heap settings the server
// starts itself with, so the allocator behaves as it does there:
//
//   GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1 build/bench/drop_memory
//   [DOCS] [DOC_KB]   (default 600 documents of 100 KB)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/storage/store.h"

namespace {

using namespace quarndb;
using namespace quarndb::server;

// Resident memory of this process, MiB.
double RssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int docs = argc > 1 ? std::atoi(argv[1]) : 600;
  const int kb = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string dir = (std::filesystem::temp_directory_path() / "quarndb-drop-memory").string();
  std::filesystem::remove_all(dir);
  {
    Store st;
    if (!st.Open(dir).ok()) return 1;
    util::Result<DocPtr> small = MakeDoc(R"({"_id":"a"})", WriteMeta{util::Time::NowUTC(), 0, {}});
    if (!small.ok() || !st.Put("keep", "c", {*small}).ok()) return 1;
    const double before = RssMiB();
    {
      std::vector<DocPtr> batch;
      const std::string pad(static_cast<size_t>(kb) * 1000, 'x');
      for (int i = 0; i < docs; ++i) {
        util::Result<DocPtr> d =
            MakeDoc(R"({"_id":"d)" + std::to_string(i) + R"(","v":")" + pad + "\"}",
                    WriteMeta{util::Time::NowUTC(), 0, {}});
        if (!d.ok()) return 1;
        batch.push_back(*d);
      }
      if (!st.Put("big", "c", batch).ok()) return 1;
    }
    const double stored = RssMiB();
    if (st.DropDB("big")) return 1;
    const double dropped = RssMiB();
    const bool gave = st.GiveBackMemory();
    const double after = RssMiB();
    std::printf(
        "%d documents of %d KB: before %.1f MiB, stored %.1f MiB, dropped %.1f MiB (+%.1f), "
        "given back%s %.1f MiB (+%.1f)\n",
        docs, kb, before, stored, dropped, dropped - before, gave ? "" : " (nothing to give)",
        after, after - before);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
