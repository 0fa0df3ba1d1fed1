// Internals of the server start-up (startup/server_start.cpp): the table of
// the calls it makes, step by step, and the server monitor. The start-up
// reaches every component through this table, filled with the components'
// own calls; tests swap entries to see the order and the arguments and to
// make a step fail. See startup/README.md ("Server start-up sequence").
#pragma once

#include <cstdint>

#include "kernel/date.h"

struct OptionValue;

namespace adm {

struct StartSteps {
  int (*resInit)();
  int (*procInit)();
  int (*tmInit)(int maxFreeDescriptors, int lockFlag);
  int (*dbInit)(int startType, int bufferPoolPages, int checkpointBytes, int mirrorWriteMode, int mirrorReadMode,
                int otherSetting, int skipColumnCheck, int reserved, int utilityStart);
  int (*smInit)(int maxSessions, int startConsole, int refuseSessions);
  int (*psCommInit)();
  // The utility starts' part of it: no method started, no port opened.
  int (*psCommInitOutbound)();
  // After psCommInit: 0 when the TCP/IP port is listened on (or TCP/IP is
  // not started), else the port that could not be opened; the start-up then
  // ends. May be null.
  int (*commListening)();
  // The central scheduler's start-up (server role only, not the utility
  // starts): after the session manager, before sessions are accepted.
  int (*csInit)(int serverSessionLimit, int startThreads);
  int (*admInitPart1)(int mode, PackedDate date);
  int (*pvrInitPart1)(int flag);
  int (*naInit)(int utility);
  int (*ssProcessDevconfig)(const char* callerName, const char* deviceClass, int32_t* classId);
  void (*smAdjustTime)();
  int (*smCancelOldSess)();
  int (*admInitPart2)();
  // The server role's activity log: its writer starts when the stored
  // retention is 1 day or more (after the administration's second step).
  int (*actLogInit)();
  int (*pvrInitPart2)(int flag);
  int (*syncOptions)();
  int (*ssInit)(int utility);
  // Disk storage (server role only), after the storage services.
  int (*dsInit)();
  // The disk bitfile store (server role, after the bitfile services).
  int (*dfInit)();
  // The disk migration agent (server role, the starts that serve), once
  // the stores run: 0, or -1 (the start-up goes on without it).
  int (*dfStartMigration)();
  int (*bfInit)();
  // The database backup component (server role only): its start-up, with
  // the volume history refresh thread, and the halt that ends that thread.
  int (*icInit)();
  void (*icHalt)();
  int (*pmInit)(int cacheLimit);
  int (*imInit)(int maxSessions, int phase, int expInterval, int expQuiet, int restoreInterval, int reserved);
  int (*ccInit)();
  // Starts the schedule manager (server role only, not the utility starts):
  // 0, or -1 (the start-up goes on without it).
  int (*csStartManager)();
  // Starts the server monitor thread and detaches it: 0, or non-zero when the
  // thread could not be started (the start-up ignores it).
  int (*beginMonitor)();
  void (*smReleaseDomain)(int32_t domainId, int scope);
  void (*smSetServerReady)();
  int (*waitShutdown)();
  // The two calls of each round of the server monitor.
  int (*resCheckStatus)();
};

// The table in force; tests change entries and put DefaultStartSteps() back.
StartSteps& Steps();
StartSteps DefaultStartSteps();

// The server monitor thread's entry: every 60 seconds of the program's clock
// it aligns the time with the database server and lets the resource waiter
// check its waiters. It never returns, unless a test asked it to stop.
int AdmServerMonitorThread(void* unused);
// Tests: ask every server monitor thread to end after its current round.
void StopMonitorForTest(bool stop);
// The rounds the server monitor threads have finished.
int MonitorRoundsForTest();

// Fetches TXNGROUPMAX from the database server and sets the local option from
// it: 0, or -1 after a diagnostic (the local value then stays).
int SyncOptionsWithDBServer();

// After the communication methods started: true, after message 8230, when
// the TCP/IP port could not be opened (the start-up then ends).
bool PortUnavailable(const StartSteps& s);

// Tests: set the date-valid and running flags back to their start values.
void ResetFlagsForTest();

}  // namespace adm

namespace startup {

// The date check behind admCheckServerDate (contract/admstart.h), which the
// start-up hands the components.
int CheckServerDate(int* dateValid);

}  // namespace startup
