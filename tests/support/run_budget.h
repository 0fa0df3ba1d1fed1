// The runs of a randomized crash test: at most `most`, and once `least`
// have run, no new run starts after `budgetMs` of real time, so that a
// loaded machine runs fewer of them instead of meeting the test's time-out.
// ZOZ_CRASH_BUDGET_MS sets another budget (0: none, every run is made).
#pragma once

#include <chrono>
#include <cstdlib>

namespace zoztest {

class RunBudget {
 public:
  RunBudget(int most, int least, long budgetMs = 120000) : most_(most), least_(least < most ? least : most) {
    const char* text = std::getenv("ZOZ_CRASH_BUDGET_MS");
    budgetMs_ = text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : budgetMs;
  }

  // Whether run number `run` (from 0) is to be made.
  bool Next(int run) const {
    if (run >= most_) return false;
    if (run < least_ || budgetMs_ <= 0) return true;
    return ElapsedMs() < budgetMs_;
  }

  long ElapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  }

 private:
  int most_;
  int least_;
  long budgetMs_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace zoztest
