/*
 * A background thread samples and redraws the line about every 250 ms until Stop closes the signal
 * it waits on, joins it and draws once more with a newline. When quiet or without a terminal no
 * thread starts, and Stop then draws nothing.
 */
#include "cli/progress.h"

#include <cstdio>

namespace quarndb::cli {

std::string HumanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  // 12345678 is divided twice and gives "12.3 MB"; the limit on `u` keeps larger values in TB,
  // inside kUnits.
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
  return buf;
}

ProgressLine::ProgressLine(Context& ctx, std::function<ProgressSample()> sample)
    : ctx_(ctx), sample_(std::move(sample)), start_(std::chrono::steady_clock::now()) {
  if (!ctx_.errIsTerminal() || ctx_.quiet()) return;
  stop_ = std::make_shared<util::Signal>();
  thread_ = std::thread([this] {
    while (!stop_->WaitFor(std::chrono::milliseconds(250))) Draw(false);
  });
}

void ProgressLine::Stop() {
  if (!thread_.joinable()) return;
  stop_->Close();
  // Joined before the last draw, so two draws never overlap.
  thread_.join();
  Draw(true);
}

void ProgressLine::Draw(bool last) {
  const ProgressSample s = sample_();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The average since construction, not the current speed.
  const double rate = secs > 0 ? static_cast<double>(s.bytes) / secs : 0;
  const std::string text =
      HumanBytes(static_cast<double>(s.bytes)) + ", " + HumanBytes(rate) + "/s, " + s.detail;
  ctx_.WithErr([&](std::ostream& err) { err << "\r\x1b[K" << text << (last ? "\n" : ""); }, !last);
}

}  // namespace quarndb::cli
