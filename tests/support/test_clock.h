// Test support: the program's clock at instants the test chooses, so that
// what a test checks does not depend on the hour, the day or the time zone
// it runs in. Each call sets the clock through pkSetClockForTest with the
// offset from the clock's current reading; the test's TearDown puts the
// clock back with pkSetClockForTest(1, 0).
#pragma once

#include <cstdint>

#include "kernel/date.h"

namespace zoztest {

// The program's clock reads `epochMs` (milliseconds since the epoch) now and
// runs `speed` times faster than real time from there.
void ClockAtMs(int64_t epochMs, double speed = 1.0);
// The program's clock reads the local date and time `local` now (read as
// local time of the time zone the test runs in) and runs `speed` times
// faster than real time from there. False when `local` is no calendar date.
bool ClockAt(PackedDate local, double speed = 1.0);
// The program's clock goes on from its current reading at `speed` times real
// time (pkSetClockForTest(1, 0) would put it back at the real time of day).
void ClockSpeed(double speed);
// The program's clock now, in milliseconds since the epoch.
int64_t ClockMs();

// A quiet weekday morning away from every change of daylight saving time,
// midnight, the end of a month and the end of a year: Wednesday 15 July
// 2026, 10:00:00 local time. Tests that need "now" to be any ordinary moment
// start from it.
constexpr PackedDate kOrdinaryMorning = {126, 7, 15, 10, 0, 0};

}  // namespace zoztest
