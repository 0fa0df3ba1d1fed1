// Internals of the session monitor and cancel (session/session_monitor.cpp)
// that its tests use.
#pragma once

#include <cstdint>

namespace sm {

// The monitor's period in milliseconds for COMMTIMEOUT `commTimeout` seconds
// and IDLETIMEOUT `idleTimeout` minutes.
int64_t MonitorPeriodMs(int32_t commTimeout, int32_t idleTimeout);
// Stops the monitor thread that smInit started and joins it (HaltMonitor):
// 0. Later monitors run normally.
int StopMonitorForTest();
// 1 while a monitor thread is in its loop.
int MonitorRunningForTest();

}  // namespace sm
