// LineBudget bounds the log lines that outside events cause (connections
// accepted from any local user): up to `lines` lines per window, and a count
// of the ones left out, logged with the first line of a later window.
#pragma once

#include <mutex>

#include "internal/base/clock.h"
#include "internal/logutil/logger.h"

namespace ostra::logutil {

class LineBudget {
 public:
  explicit LineBudget(int lines, Duration window = std::chrono::seconds(10), Clock* clock = nullptr)
      : lines_(lines), window_(window), clock_(clock ? *clock : RealClock()), start_(clock_.Now()) {}

  // Allow says whether one more line may be logged now; before the first line
  // of a new window it logs how many lines the last ones left out.
  bool Allow(const logutil::LoggerPtr& log) {
    int skipped = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const TimePoint now = clock_.Now();
      if (now - start_ >= window_) {
        skipped = skipped_;
        start_ = now;
        used_ = skipped_ = 0;
      }
      if (used_ >= lines_) {
        ++skipped_;
        return false;
      }
      ++used_;
    }
    if (skipped > 0) log->Printf("%d connection log lines were left out", skipped);
    return true;
  }

  // Reset starts a fresh window with nothing used or left out.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    start_ = clock_.Now();
    used_ = skipped_ = 0;
  }

 private:
  const int lines_;
  const Duration window_;
  Clock& clock_;
  std::mutex mu_;  // guards start_, used_, skipped_
  TimePoint start_;
  int used_ = 0, skipped_ = 0;
};

}  // namespace ostra::logutil
