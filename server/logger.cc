/*
 * Drops a message below the logger's level, otherwise stamps it with the system clock's time and
 * writes and flushes it as one line under the mutex.
 */
#include "server/logger.h"

#include <chrono>
#include <string>

#include <quarndb/util/time.h>

namespace quarndb::server {
namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    default:
      return "ERROR";
  }
}

}  // namespace

void Logger::Log(LogLevel l, std::string_view line) {
  if (!Enabled(l)) return;
  auto now = std::chrono::system_clock::now();
  // Whole seconds and the sub-second rest are passed separately: 1700000000123 ms gives 1700000000
  // and 123 * 1000000 = 123000000.
  std::string ts =
      util::Time::FromUnix(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
              1000 * 1000000)
          .FormatRFC3339();
  // Taken after the time is read, so concurrent lines may land slightly out of time order.
  util::MutexLock lock(mu_);
  *out_ << ts << ' ' << LevelName(l) << ' ' << line << '\n';
  out_->flush();
}

}  // namespace quarndb::server
