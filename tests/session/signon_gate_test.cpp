// Turns of password checks: a failed check holds its name for the delay
// and only its name; a check that ends well passes the name on at once; a
// thread asking again for a name it holds does not wait for itself.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "contract/sm.h"
#include "kernel/pk.h"
#include "tests/support/kernel_services.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// How long another thread waits for the turn of `name` in `checkClass`
// while this one holds `held` and ends it as `failed` says.
int64_t WaitBehind(int checkClass, const char* name, int heldClass, const char* held, bool failed) {
  EXPECT_EQ(smBeginPasswordCheck(heldClass, held), 0);
  std::atomic<int64_t> waited{-1};
  std::atomic<bool> asking{false};
  std::thread other([&] {
    asking = true;
    auto start = Clock::now();
    EXPECT_EQ(smBeginPasswordCheck(checkClass, name), 0);
    waited = MsSince(start);
    smEndPasswordChecks();
  });
  // Whether it reaches the wait before the end below or after it, a
  // failed check holds the name for the delay from its failure on.
  while (!asking) std::this_thread::yield();
  if (failed) smFailPasswordCheck();
  smEndPasswordChecks();
  other.join();
  return waited.load();
}

TEST(SignOnGate, AFailedCheckHoldsOnlyItsOwnNameForTheDelay) {
  zoztest::EnsureKernel();
  // The program's clock at a quarter of real time: the delay of 500 ms
  // lasts 2 s, far from what a wait behind nothing takes on a loaded
  // machine.
  pkSetClockForTest(0.25, 0);
  struct Restore {
    ~Restore() { pkSetClockForTest(1, 0); }
  } restore;
  EXPECT_GE(WaitBehind(SM_CHECK_ADMIN, "JOE", SM_CHECK_ADMIN, "JOE", true), 1800);
  struct Case {
    const char* what;
    int checkClass;
    const char* name;
    bool failed;
  } cases[] = {
      {"the same name behind a check that ended well", SM_CHECK_ADMIN, "JOE", false},
      {"another administrator behind a failed check", SM_CHECK_ADMIN, "ANN", true},
      {"the node of the same name behind a failed check", SM_CHECK_NODE, "JOE", true},
  };
  for (const Case& c : cases) {
    int64_t waited = WaitBehind(c.checkClass, c.name, SM_CHECK_ADMIN, "JOE", c.failed);
    EXPECT_GE(waited, 0) << c.what;
    EXPECT_LT(waited, 1500) << c.what << " waited for the delay of another name";
  }
}

TEST(SignOnGate, AThreadHoldingANameTakesItAgainAtOnce) {
  zoztest::EnsureKernel();
  ASSERT_EQ(smBeginPasswordCheck(SM_CHECK_NODE, "NODE1"), 0);
  auto start = Clock::now();
  EXPECT_EQ(smBeginPasswordCheck(SM_CHECK_NODE, "NODE1"), 0);
  EXPECT_LT(MsSince(start), 1000);
  smEndPasswordChecks();
  // Ended once for both: another thread has it at once.
  std::thread other([] {
    EXPECT_EQ(smBeginPasswordCheck(SM_CHECK_NODE, "NODE1"), 0);
    smEndPasswordChecks();
  });
  other.join();
}

}  // namespace
