#include "server/archive/blockdeflate.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>

namespace quarndb::server {
namespace {

constexpr size_t kWindow = 32 << 10;  // what deflate can refer back to

// An empty final block with fixed codes: ends a stream whose last block was sync-flushed.
constexpr char kFinalBlock[2] = {0x03, 0x00};

// One raw deflate stream of a worker, ended when the worker stops.
class Stream {
 public:
  explicit Stream(int level) {
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Stream() {
    if (ok_) deflateEnd(&zs_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Compresses `in`, primed with `dict`, into `out`, ending with a sync flush.
  util::Error Compress(const std::string& dict, const std::string& in, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return Failed();
    if (!dict.empty() && deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dict.data()),
                                              static_cast<uInt>(dict.size())) != Z_OK) {
      return Failed();
    }
    // Room for the worst case plus the flush marker, so one call does it all.
    out.resize(deflateBound(&zs_, in.size()) + 64);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    size_t used = 0;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs_.avail_out = static_cast<uInt>(out.size() - used);
      int rc = deflate(&zs_, Z_SYNC_FLUSH);
      used = out.size() - zs_.avail_out;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Failed();
      if (zs_.avail_out > 0) break;  // all input taken and flushed
      out.resize(out.size() * 2);
    }
    out.resize(used);
    return {};
  }

 private:
  static util::Error Failed() { return util::Error::New("block deflate failed (out of memory)"); }

  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

BlockDeflater::BlockDeflater(int level, int threads)
    : level_(std::clamp(level, 1, 9)), max_pending_(2 * static_cast<size_t>(std::max(threads, 1))) {
  cur_.reserve(kBlockSize);
  // A thread that cannot be started (the process is out of threads) leaves fewer workers;
  // with none, the caller deflates on its own thread instead (see workers()).
  for (int i = 0; i < std::max(threads, 1); ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

BlockDeflater::~BlockDeflater() {
  {
    util::MutexLock lock(mu_);
    stop_ = true;
  }
  work_cv_.NotifyAll();
  for (std::thread& t : workers_) t.join();
}

void BlockDeflater::Work() {
  Stream stream(level_);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      util::MutexLock lock(mu_);
      while (!stop_ && claimed_ >= jobs_.size()) work_cv_.Wait(lock);
      if (stop_) return;
      job = jobs_[claimed_++];
    }
    job->err = stream.Compress(job->dict, job->in, job->out);
    job->in = std::string();
    job->dict = std::string();
    {
      util::MutexLock lock(mu_);
      job->done = true;
    }
    done_cv_.NotifyAll();
  }
}

util::Error BlockDeflater::Write(std::string_view data, const Emit& emit) {
  while (!data.empty()) {
    size_t k = std::min(data.size(), kBlockSize - cur_.size());
    cur_.append(data.substr(0, k));
    data.remove_prefix(k);
    if (cur_.size() == kBlockSize) {
      if (util::Error err = Submit(emit)) return err;
    }
  }
  return {};
}

util::Error BlockDeflater::Finish(const Emit& emit) {
  if (!cur_.empty()) {
    if (util::Error err = Submit(emit)) return err;
  }
  tail_.clear();
  if (util::Error err = Drain(emit, true)) return err;
  return emit(std::string_view(kFinalBlock, sizeof kFinalBlock));
}

util::Error BlockDeflater::Submit(const Emit& emit) {
  auto job = std::make_shared<Job>();
  job->dict = std::move(tail_);
  job->in = std::move(cur_);
  tail_.assign(job->in, job->in.size() - std::min(job->in.size(), kWindow), kWindow);
  cur_ = std::string();
  cur_.reserve(kBlockSize);
  {
    util::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  work_cv_.NotifyOne();
  return Drain(emit, false);
}

// Emits the output of the oldest jobs that are done. Waits for the oldest one when `all` asks
// for every job or too many are pending.
util::Error BlockDeflater::Drain(const Emit& emit, bool all) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      util::MutexLock lock(mu_);
      if (jobs_.empty()) return {};
      if (!jobs_.front()->done) {
        if (!all && jobs_.size() <= max_pending_) return {};
        while (!jobs_.front()->done) done_cv_.Wait(lock);
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --claimed_;
    }
    if (job->err) return job->err;
    if (util::Error err = emit(job->out)) return err;
  }
}

}  // namespace quarndb::server
