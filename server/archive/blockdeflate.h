// Raw deflate of one stream at a time, compressed in blocks on worker threads so that a large
// backup uses more than one core. Each block is primed with the 32 KiB of input before it (as a
// single deflate would see them) and ends byte-aligned with an empty stored block (a sync
// flush), so the blocks' outputs joined in order, followed by an empty final block, are one
// valid deflate stream. Output is handed back in input order; at most a few blocks are held
// at a time (memory bounded by about 2 x threads blocks of input and output).
//
// Thread-safety: one thread at a time calls Write and Finish; the workers are internal.
#ifndef QUARNDB_SERVER_ARCHIVE_BLOCKDEFLATE_H_
#define QUARNDB_SERVER_ARCHIVE_BLOCKDEFLATE_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quarndb/util/result.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {

class BlockDeflater {
 public:
  // Receives compressed output in order; an error stops the stream and is returned unchanged.
  using Emit = std::function<util::Error(std::string_view)>;

  // Input bytes per block.
  static constexpr size_t kBlockSize = 512 << 10;

  // Starts `threads` (at least 1) workers that deflate at `level` (1 to 9).
  BlockDeflater(int level, int threads);
  // Stops the workers (a block being compressed is finished first) and joins them.
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Worker threads running; fewer than asked when threads could not be started. With none the
  // deflater must not be used.
  size_t workers() const { return workers_.size(); }

  // Adds `data` to the current stream. Gives `emit` the output of finished blocks and waits for
  // the oldest block when too many are pending.
  [[nodiscard]] util::Error Write(std::string_view data, const Emit& emit);
  // Ends the current stream: compresses what is left, gives `emit` all the remaining output and
  // the final block. The next Write starts a new stream.
  [[nodiscard]] util::Error Finish(const Emit& emit);

 private:
  struct Job {
    std::string dict;  // the input before this block, up to 32 KiB
    std::string in;
    std::string out;
    util::Error err;
    bool done = false;  // read and written with BlockDeflater::mu_ held
  };

  util::Error Submit(const Emit& emit);
  util::Error Drain(const Emit& emit, bool all);
  void Work();

  const int level_;
  const size_t max_pending_;
  std::string cur_;   // input of the block being filled
  std::string tail_;  // last 32 KiB of the input submitted before it

  util::Mutex mu_;
  util::CondVar work_cv_;                                          // a job was queued, or stop
  util::CondVar done_cv_;                                          // a job is done
  std::deque<std::shared_ptr<Job>> jobs_ QUARNDB_GUARDED_BY(mu_);  // pending, oldest first
  size_t claimed_ QUARNDB_GUARDED_BY(mu_) = 0;  // jobs_[0, claimed_) have a worker
  bool stop_ QUARNDB_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_ARCHIVE_BLOCKDEFLATE_H_
