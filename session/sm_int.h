// Internals of the session manager (session/session_manager.cpp) that its
// tests use: a listing of the table and hooks to set the numbering and to
// start again from no session manager; the start and stop of the session
// monitor thread (session/session_monitor.cpp).
#pragma once

#include <cstdint>
#include <vector>
#include "contract/sm_desc.h"

struct SmAnchor;
struct SessionDescriptor;

namespace sm {

// An accepted connection's session starts its sign-on (counted against
// SM_MAX_PENDING_SIGNONS and bounded by the monitor) and ends it: signed
// on, gone into a protocol of its own, or ended. Both take the session
// manager's mutex; the end is counted once.
void BeginSignOn(SessionDescriptor* s);
void EndSignOn(SessionDescriptor* s);
// Removes what the mount-point counts still hold for `s`, which is ending
// (mutex held), and wakes the node's stores that wait for it.
void DropMountCounts(SmAnchor* smv, SessionDescriptor* s);

// One live session as the table lists it.
struct ListedSession {
  uint32_t sessNum;
  int32_t index;
  uint8_t sessType;
  uint8_t clientKind;
  int32_t state;
  int32_t termReason;
};

// The live sessions in table order (a copy taken under the mutex).
std::vector<ListedSession> ListSessions();
// The number handed out last; the next session gets the one after it.
void SetLastSessNumForTest(uint32_t number);
// Frees the session manager's record and empties anchor slot 16, after the
// monitor thread has been stopped and joined: 0, or -1 while sessions live
// (nothing changes then).
int ResetForTest();

// Starts the session monitor thread of `smv` (its number in monitorThread):
// 0, or -1.
int StartMonitor(SmAnchor* smv);
// Asks the monitor thread of `smv` to return and joins it, so that nothing
// it reads is freed under it; nothing when none runs.
void HaltMonitor(SmAnchor* smv);

}  // namespace sm
