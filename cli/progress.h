// A progress line on the error stream, redrawn in place a few times a second while long work
// runs: bytes so far, the rate, and a detail of the caller's choosing. Drawn only when the
// error stream is a terminal and the run is not quiet; otherwise nothing starts.
//
// Thread-safety: Stop and the destructor belong to the thread that made the line; the sample
// function runs on the line's own thread and must be safe to call from there.
#ifndef QUARNDB_CLI_PROGRESS_H_
#define QUARNDB_CLI_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cli/context.h"
#include <quarndb/util/signal.h>

namespace quarndb::cli {

struct ProgressSample {
  int64_t bytes = 0;   // done so far
  std::string detail;  // e.g. "2/5 databases"
};

class ProgressLine {
 public:
  ProgressLine(Context& ctx, std::function<ProgressSample()> sample);
  ~ProgressLine() { Stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Draws the last state, ends the line and stops the drawing thread. Later calls do nothing.
  void Stop();

 private:
  void Draw(bool last);

  Context& ctx_;
  std::function<ProgressSample()> sample_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<util::Signal> stop_;
  std::thread thread_;
};

// `bytes` for people: "512 B", "12.3 MB" (powers of 1000).
std::string HumanBytes(double bytes);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_PROGRESS_H_
