// Time stamps, calendar conversion, the trace time text and the program's
// clock with its test hooks. The real clock that the program's clock is
// checked against is read here directly with clock_gettime.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <functional>
#include <vector>

#include "kernel/pk.h"

namespace {

int64_t RealSteadyMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int64_t RealWallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Threads of the thread package, each running `body` with its index; joined
// by join() or at destruction.
class ThreadGroup {
 public:
  ThreadGroup(int count, std::function<void(int)> body) : body_(std::move(body)), starts_(count) {
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) {
      EXPECT_EQ(PkMonInit(), 0);
    }
    EXPECT_EQ(PkThreadInit(nullptr), 0);
    for (int i = 0; i < count; ++i) {
      starts_[i] = Start{&body_, i};
      PkThreadEntry entry = [](void* argument) -> int {
        auto* start = static_cast<Start*>(argument);
        (*start->body)(start->index);
        return 0;
      };
      int number = -1;
      if (pkBeginNamedThread(entry, &starts_[i], nullptr, &number, "ClockTestThread") == 0) {
        numbers_.push_back(number);
      } else {
        ADD_FAILURE() << "thread " << i << " did not start";
      }
    }
  }
  ~ThreadGroup() { join(); }
  void join() {
    for (int number : numbers_) pkJoinThread(number);
    numbers_.clear();
  }

 private:
  struct Start {
    const std::function<void(int)>* body;
    int index;
  };
  std::function<void(int)> body_;
  std::vector<Start> starts_;
  std::vector<int> numbers_;
};

// "HH:MM:SS.mmm" and its terminator.
bool HasTimeShape(const char* text) {
  const char* shape = "99:99:99.999";
  for (int i = 0; i < 12; ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return text[12] == '\0';
}

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { pkSetClockForTest(1, 0); }
};

TEST(TimeStampTest, SubtractGivesMillisecondsTruncatedTowardZero) {
  struct Case {
    PkTime a, b;
    int32_t ms;
  };
  const Case cases[] = {
      {{10, 500}, {9, 999000}, 2},      // 1,000 - 998
      {{9, 999000}, {10, 500}, -2},
      {{5, 0}, {5, 0}, 0},
      {{5, 999}, {5, 0}, 0},            // under a millisecond
      {{5, 0}, {5, 999}, 0},
      {{100, 250000}, {40, 0}, 60250},
      {{2000000000, 0}, {0, 0}, INT32_MAX},   // held at the limit, not wrapped
      {{0, 0}, {2000000000, 0}, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pkSubTime(&c.a, &c.b), c.ms) << c.a.seconds << "." << c.a.microseconds << " - " << c.b.seconds << "."
                                           << c.b.microseconds;
  }
}

TEST(TimeStampTest, CompareSecondsThenMicroseconds) {
  struct Case {
    PkTime a, b;
    int result;
  };
  const Case cases[] = {
      {{10, 0}, {9, 999999}, 1}, {{9, 999999}, {10, 0}, -1}, {{10, 5}, {10, 4}, 1},
      {{10, 4}, {10, 5}, -1},    {{10, 5}, {10, 5}, 0},      {{-1, 0}, {0, 0}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pkCmpTime(&c.a, &c.b), c.result) << c.a.seconds << "." << c.a.microseconds;
  }
}

TEST(CalendarTest, UtcConversion) {
  struct Case {
    time_t t;
    int year, month, day, hour, minute, second, weekday;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {1000000000, 2001, 9, 9, 1, 46, 40, 0},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},  // leap day
      {2147483647, 2038, 1, 19, 3, 14, 7, 2},
  };
  for (const Case& c : cases) {
    struct tm broken;
    std::memset(&broken, 0x7F, sizeof broken);
    ASSERT_EQ(pkGmtTime(&c.t, &broken), &broken);
    EXPECT_EQ(broken.tm_year + 1900, c.year);
    EXPECT_EQ(broken.tm_mon + 1, c.month);
    EXPECT_EQ(broken.tm_mday, c.day);
    EXPECT_EQ(broken.tm_hour, c.hour);
    EXPECT_EQ(broken.tm_min, c.minute);
    EXPECT_EQ(broken.tm_sec, c.second);
    EXPECT_EQ(broken.tm_wday, c.weekday);
  }
}

// Local time follows the time zone; each thread gets its own result.
TEST(CalendarTest, LocalTimeFollowsTheZoneAndIsThreadSafe) {
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved != nullptr ? saved : "";
  setenv("TZ", "EST5", 1);
  tzset();
  const time_t epoch = 0;
  struct tm local = {};
  ASSERT_EQ(pkLocalTime(&epoch, &local), &local);
  EXPECT_EQ(local.tm_year + 1900, 1969);
  EXPECT_EQ(local.tm_mday, 31);
  EXPECT_EQ(local.tm_hour, 19);

  std::atomic<int> mismatches{0};
  ThreadGroup converters(4, [&mismatches](int t) {
    for (int i = 0; i < 2000; ++i) {
      const time_t when = 5 * 3600 + t * 3600 + i % 60;  // 00:00 local + t hours + i % 60 seconds
      struct tm mine = {};
      pkLocalTime(&when, &mine);
      if (mine.tm_hour != t || mine.tm_sec != i % 60) ++mismatches;
    }
  });
  converters.join();
  EXPECT_EQ(mismatches.load(), 0);

  if (saved != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(pkLocalTime(nullptr, &local), nullptr);
  EXPECT_EQ(pkGmtTime(&epoch, nullptr), nullptr);
}

TEST_F(ClockTest, TraceTimeTextIsTheLocalTimeOfDay) {
  // Moved on by 3 h 25 min, the text is still the time of day of the
  // program's clock: the seconds of pkNow() read just before or just after.
  pkSetClockForTest(1, (3 * 3600 + 25 * 60) * 1000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    time_t before = pkNow();
    char text[32];
    std::memset(text, 'x', sizeof text);
    pkFmtMsecTime(text);
    time_t after = pkNow();
    ASSERT_TRUE(HasTimeShape(text)) << text;
    if (before != after) continue;  // a second boundary passed; read again
    struct tm local = {};
    pkLocalTime(&before, &local);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d:%02d:%02d.", local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(std::string(text, 9), expected);
    EXPECT_EQ(text[12], '\0');
    return;
  }
  FAIL() << "the clock crossed a second boundary at every reading";
}

TEST_F(ClockTest, TimeStampAgreesWithTheRealClock) {
  for (int i = 0; i < 3; ++i) {
    int64_t before = RealWallSeconds();
    PkTime stamp = {-1, -1};
    ASSERT_EQ(pkGetTime(&stamp), &stamp);
    time_t now = pkNow();
    int64_t after = RealWallSeconds();
    EXPECT_GE(stamp.seconds, before);
    EXPECT_LE(stamp.seconds, after);
    EXPECT_GE(now, stamp.seconds);
    EXPECT_LE(now, after);
    EXPECT_GE(stamp.microseconds, 0);
    EXPECT_LT(stamp.microseconds, 1000000);
  }
  EXPECT_EQ(pkGetTime(nullptr), nullptr);
}

// Readings of a monotonic program clock taken between two real readings can
// be bounded from both sides, without waiting for any fixed time.
TEST_F(ClockTest, SpeedRunsTheClockFaster) {
  pkSetClockForTest(1000, 0);
  // Upper bound: program time passed between two program readings is at
  // most speed x the real time around them.
  int64_t r1 = RealSteadyMs();
  int64_t m1 = pkMonotonicMs();
  int64_t m2 = m1;
  int64_t real = 0;
  // Poll, with a bound, until five program seconds have passed.
  for (int i = 0; i < 100000000 && m2 - m1 < 5000; ++i) m2 = pkMonotonicMs();
  real = RealSteadyMs() - r1;
  ASSERT_GE(m2 - m1, 5000);
  EXPECT_LE(m2 - m1, 1000 * (real + 1) + 1);
  EXPECT_LT(real, 5000);  // far less real time than program time

  // Lower bound: program time around a real interval is at least speed x it.
  int64_t p1 = pkMonotonicMs();
  int64_t a = RealSteadyMs();
  int64_t b = a;
  for (int i = 0; i < 100000000 && b - a < 3; ++i) b = RealSteadyMs();
  int64_t p2 = pkMonotonicMs();
  EXPECT_GE(p2 - p1, 1000 * (b - a - 1) - 1);
}

TEST_F(ClockTest, OffsetMovesTheWallClockAndResetReturnsToRealTime) {
  pkSetClockForTest(1, 3600 * 1000);
  int64_t before = RealWallSeconds();
  time_t moved = pkNow();
  int64_t after = RealWallSeconds();
  EXPECT_GE(moved, before + 3600);
  EXPECT_LE(moved, after + 3600);

  // A second offset adds to the first.
  pkSetClockForTest(1, 60 * 1000);
  before = RealWallSeconds();
  moved = pkNow();
  after = RealWallSeconds();
  EXPECT_GE(moved, before + 3660);
  EXPECT_LE(moved, after + 3660);

  int64_t monotonicBefore = pkMonotonicMs();
  pkSetClockForTest(1, 0);
  before = RealWallSeconds();
  time_t normal = pkNow();
  after = RealWallSeconds();
  EXPECT_GE(normal, before);
  EXPECT_LE(normal, after);
  EXPECT_GE(pkMonotonicMs(), monotonicBefore);  // never back
}

TEST_F(ClockTest, MonotonicReadingMovesForwardWithOffsetsButNeverBack) {
  int64_t start = pkMonotonicMs();
  pkSetClockForTest(1, 10 * 60 * 1000);
  EXPECT_GE(pkMonotonicMs(), start + 10 * 60 * 1000);
  int64_t moved = pkMonotonicMs();
  int64_t wallBefore = pkNow();
  pkSetClockForTest(1, -3600 * 1000);
  EXPECT_GE(pkMonotonicMs(), moved);
  EXPECT_LE(pkNow(), wallBefore - 3590);
}

TEST_F(ClockTest, RealWaitForAProgramWait) {
  struct Case {
    double speed;
    int64_t ms, real;
  };
  const Case cases[] = {
      {1, 100, 100},      {1, 0, 0},         {1, -5, 0},        {1000, 60000, 60},
      {1000, 1, 1},       {1000, 1500, 2},   {0.5, 100, 200},   {1e12, 86400000, 1},
      {0, 100, 100},      {-3, 100, 100},    // not a positive speed: real time
  };
  for (const Case& c : cases) {
    pkSetClockForTest(c.speed, 0);
    EXPECT_EQ(pkRealWaitMs(c.ms), c.real) << "speed " << c.speed << " ms " << c.ms;
  }
}

// Readers on other threads never see the clock go back while a test changes
// its speed and moves it on.
TEST_F(ClockTest, ReadersSeeAMonotonicClockWhileItIsChanged) {
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  {
    ThreadGroup readers(3, [&](int) {
      int64_t last = pkMonotonicMs();
      while (!stop.load()) {
        int64_t now = pkMonotonicMs();
        if (now < last) ++backwards;
        last = now;
      }
    });
    for (int i = 0; i < 20000; ++i) pkSetClockForTest(i % 2 ? 1 : 50, i % 3 == 0 ? 5 : 0);
    stop = true;
  }
  EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
