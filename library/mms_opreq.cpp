// Operator mount requests: their numbers, the three lists of the
// media-management block, the reminder agent "RemAgent" and the polling agent
// "PollAgent", and QUERY REQUEST, REPLY and CANCEL REQUEST. Every request
// field and list is guarded by the media-management mutex. See
// library/README.md ("Operator requests").
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "contract/sm_desc.h"

namespace {

// Request numbers run from 1 to this value, which therefore also caps how many requests can be
// outstanding at once.
constexpr int kMaxReqNum = 999;

// The inserts of a request's message, copied so that they can be written
// without the mutex.
struct RequestView {
  // Selects the message and its inserts in Emit.
  int32_t type;
  int32_t reqNum;
  std::string devTypeName;
  std::string volume;
  std::string modeName;
  std::string driveName;
  std::string libraryName;
  // Worked out when the view is made, so it does not change however late the line is written.
  int32_t minutesLeft;
  char side;
  int32_t element;
};

// The time difference is in milliseconds and the division drops the started minute. With a wait of
// 60 and 90 seconds gone, 90000 / 60000 gives 1 and 59 minutes are left; the result reaches 0
// after 60 full minutes and goes negative later.
int32_t MinutesLeft(const OpRequest* r, const PkTime& now) {
  int32_t elapsedMinutes = pkSubTime(&now, &r->startTime) / 60000;
  return r->mountWait - elapsedMinutes;
}

// Must run under the mutex, because it follows the request's pointers to the volume, drive and
// library. The strings are copied, so the view outlives the request.
RequestView View(const OpRequest* r, const PkTime& now) {
  RequestView v;
  v.type = r->type;
  v.reqNum = r->reqNum;
  // The name stays empty for 998, which is not looked up, and for a type the table does not hold.
  if (r->devType != 998) {
    const DevSupInfoTable* e = MmsDevSupFindEntry(r->devType);
    if (e != nullptr) v.devTypeName = e->name;
  }
  v.volume = r->volume != nullptr ? r->volume : "";
  // Types 6, 8 and 10 are shown as R/W whatever mode the request carries; the others show their
  // own mode, with "?" for a value other than 0 or 1.
  int mode = r->type == 6 || r->type == 8 || r->type == 10 ? 1 : r->mode;
  v.modeName = mode == 0 ? "R/O" : mode == 1 ? "R/W" : "?";
  v.driveName = r->drive != nullptr ? r->drive->displayName : "";
  v.libraryName = r->library != nullptr ? r->library->name : "";
  v.minutesLeft = MinutesLeft(r, now);
  v.side = r->side == 0 ? 'A' : 'B';
  v.element = r->element;
  return v;
}

// The request's message: a mount message, or a text on `output`.
void Emit(const RequestView& v, OutputStream* output) {
  // These pointers reach into the strings of `v`, which stays unchanged for the whole call.
  const char* dt = v.devTypeName.c_str();
  const char* vol = v.volume.c_str();
  const char* mode = v.modeName.c_str();
  const char* drive = v.driveName.c_str();
  const char* lib = v.libraryName.c_str();
  const int n = v.reqNum;
  const int m = v.minutesLeft;
  // Both branches of a case must pass the same inserts in the same order, since they share one
  // message number. Types 3, 5 and 7 carry no minutes left. Type 4 has no case and ends in the
  // diagnostic, like a number outside 0 to 12.
  switch (v.type) {
    case 0:
      if (output != nullptr) outTextf(output, 8326, n, dt, vol, mode, drive, lib, m);
      else outMountMsgf(8326, n, dt, vol, mode, drive, lib, m);
      break;
    case 1:
      if (output != nullptr) outTextf(output, 8318, n, v.side, dt, vol, mode, drive, lib, m);
      else outMountMsgf(8318, n, v.side, dt, vol, mode, drive, lib, m);
      break;
    case 2:
      if (output != nullptr) outTextf(output, 8306, n, dt, vol, mode, v.element, lib, m);
      else outMountMsgf(8306, n, dt, vol, mode, v.element, lib, m);
      break;
    case 3:
      if (output != nullptr) outTextf(output, 8307, n, dt, vol, v.element, lib);
      else outMountMsgf(8307, n, dt, vol, v.element, lib);
      break;
    case 5:
      if (output != nullptr) outTextf(output, 8321, n, dt, vol, drive, lib);
      else outMountMsgf(8321, n, dt, vol, drive, lib);
      break;
    case 6:
      if (output != nullptr) outTextf(output, 8323, n, dt, vol, mode, lib, m);
      else outMountMsgf(8323, n, dt, vol, mode, lib, m);
      break;
    case 7:
      if (output != nullptr) outTextf(output, 8322, n, dt, vol, lib);
      else outMountMsgf(8322, n, dt, vol, lib);
      break;
    case 8:
      if (output != nullptr) outTextf(output, 8319, n, dt, vol, mode, lib, m);
      else outMountMsgf(8319, n, dt, vol, mode, lib, m);
      break;
    case 9:
      if (output != nullptr) outTextf(output, 8308, n, dt, vol, lib, m);
      else outMountMsgf(8308, n, dt, vol, lib, m);
      break;
    case 10:
      if (output != nullptr) outTextf(output, 8786, n, dt, vol, mode, lib, m);
      else outMountMsgf(8786, n, dt, vol, mode, lib, m);
      break;
    case 11:
      if (output != nullptr) outTextf(output, 8809, n, v.element, lib, m);
      else outMountMsgf(8809, n, v.element, lib, m);
      break;
    case 12:
      // Here the library comes before the device type, the reverse of the other messages that have
      // both.
      if (output != nullptr) outTextf(output, 8373, n, lib, dt, m);
      else outMountMsgf(8373, n, lib, dt, m);
      break;
    default:
      OUT_DIAG("Unrecognized mount request type (%d).~", v.type);
      break;
  }
}

// Sends the reminder of a request (under the mutex).
void SendReminder(const OpRequest* r) {
  TRACE(TR_MMSOP, "Sending reminder to mount operator(s).\n");
  PkTime now;
  pkGetTime(&now);
  // A limited request whose time is up gets no further message; ending it is left to PollAgent.
  if (r->mountWait != OPREQ_NO_LIMIT && MinutesLeft(r, now) <= 0) return;
  Emit(View(r, now), nullptr);
  // A check-in needed for a library client's mount: its library-sharing
  // session, which waits for the mount, hears that the mount still waits.
  if (r->type == 9 && r->library != nullptr && r->library->shared != 0 && r->waiter != nullptr) {
    // The waiter is an untyped pointer, and the check-in and label processes use their own
    // descriptors as waiters when they cancel. The cast therefore depends on the type test above
    // and must stay behind it.
    auto* mp = static_cast<const pvrMountDesc*>(r->waiter);
    if (mp->forClient != 0 && mp->clientRequest != nullptr)
      smPollSharedMount(static_cast<SessionDescriptor*>(mp->clientRequest));
  }
}

// The three lists, each with its own links.
void AppendAll(MmsGlobals* g, OpRequest* r) {
  // New requests go to the tail, so a walk from the head meets them in the order they were
  // started.
  r->prev = g->opReqTail;
  r->next = nullptr;
  if (g->opReqTail != nullptr) g->opReqTail->next = r;
  else g->opReqHead = r;
  g->opReqTail = r;
}
// Unlike the two other unlink routines this one has no test for membership: a request with null
// links that is not on the list would empty both head and tail. Call it once, for a listed
// request.
void UnlinkAll(MmsGlobals* g, OpRequest* r) {
  if (r->prev != nullptr) r->prev->next = r->next;
  else g->opReqHead = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  else g->opReqTail = r->prev;
  r->prev = r->next = nullptr;
}
// A request is appended with a remTime taken just before, so the list stays sorted with the
// longest-waiting request at the head and RemAgent needs to look at the head alone. The signal
// ends the agent's wait on an empty list.
void AppendRem(MmsGlobals* g, OpRequest* r) {
  r->remPrev = g->opRemTail;
  r->remNext = nullptr;
  if (g->opRemTail != nullptr) g->opRemTail->remNext = r;
  else g->opRemHead = r;
  g->opRemTail = r;
  pkSignalCondition(&g->remWakeup);
}
// A null remPrev means either the head or a request that is off the list; the comparison with the
// head tells them apart, which makes a second unlink harmless.
void UnlinkRem(MmsGlobals* g, OpRequest* r) {
  if (r->remPrev != nullptr) r->remPrev->remNext = r->remNext;
  else if (g->opRemHead == r) g->opRemHead = r->remNext;
  else return;  // not on the list
  if (r->remNext != nullptr) r->remNext->remPrev = r->remPrev;
  else g->opRemTail = r->remPrev;
  r->remPrev = r->remNext = nullptr;
}
// Keeps the same order by pollTime for PollAgent as AppendRem keeps by remTime for RemAgent.
void AppendPoll(MmsGlobals* g, OpRequest* r) {
  r->pollPrev = g->opPollTail;
  r->pollNext = nullptr;
  if (g->opPollTail != nullptr) g->opPollTail->pollNext = r;
  else g->opPollHead = r;
  g->opPollTail = r;
  pkSignalCondition(&g->pollWakeup);
}
// Clearing the links at the end is what lets a later call recognise the request as off the list.
void UnlinkPoll(MmsGlobals* g, OpRequest* r) {
  if (r->pollPrev != nullptr) r->pollPrev->pollNext = r->pollNext;
  else if (g->opPollHead == r) g->opPollHead = r->pollNext;
  else return;
  if (r->pollNext != nullptr) r->pollNext->pollPrev = r->pollPrev;
  else g->opPollTail = r->pollPrev;
  r->pollPrev = r->pollNext = nullptr;
}

// Cancelled and completed requests still hold their number, because they stay on this list until
// OpReqStop takes them off.
bool NumberInUse(const MmsGlobals* g, int32_t number) {
  for (const OpRequest* r = g->opReqHead; r != nullptr; r = r->next) {
    if (r->reqNum == number) return true;
  }
  return false;
}

// The flag is set as well as the signal sent, since a condition does not remember a signal that
// arrives while nobody waits.
void Wake(OpRequest* r) {
  r->wakeUp = 1;
  pkSignalCondition(&r->wakeCondition);
}

}  // namespace

// ---------------------------------------------------------------------------
// Agents
// ---------------------------------------------------------------------------

int OpReqInit() {
  // Both agents are started through the neighbour vector and take no argument; they find their
  // lists through MmsGetGlobals.
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  if (n.beginThread(mm::RemAgent, nullptr, "RemAgent") != 0) {
    OUT_DIAG("Unable to start Reminder Agent Thread.~");
    return MMS_RC_NO_MEMORY_INIT;
  }
  if (n.beginThread(mm::PollAgent, nullptr, "PollAgent") != 0) {
    OUT_DIAG("Unable to start Polling Agent Thread.~");
    return MMS_RC_NO_MEMORY_INIT;
  }
  return 0;
}

int mm::RemAgent(void*) {
  MmsGlobals* g = MmsGetGlobals();
  // Taken once and kept for the life of the thread. The condition waits are the points where it is
  // released, so everything between them runs undisturbed by the other users of the lists.
  pkAcquireMutex(&g->mutex);
  for (;;) {
    while (g->opRemHead == nullptr) pkWaitCondition(&g->remWakeup, &g->mutex);
    PkTime now;
    pkGetTime(&now);
    // What is left of the interval for the head. With an interval of 60 seconds and a reminder 45
    // seconds ago, 60000 - 45000 leaves 15000 ms. The cast keeps the multiplication in 64 bits.
    int64_t restMs = static_cast<int64_t>(g->remInterval) * 1000 - pkSubTime(&now, &g->opRemHead->remTime);
    if (restMs > 0) {
      TRACE(TR_MMSOP, "Reminder agent sleeping for %d seconds.\n", static_cast<int>((restMs + 999) / 1000));
      // The mutex is free while the agent sleeps; a new request wakes it
      // early, and the head is looked at again below.
      pkTimedWaitCondition(&g->remWakeup, &g->mutex, restMs);
    }
    TRACE(TR_MMSOP, "Reminder agent running.\n");
    // The head is read afresh because the request seen before the wait may have been stopped and
    // freed meanwhile.
    OpRequest* r = g->opRemHead;
    if (r == nullptr) continue;
    pkGetTime(&now);
    // A wake-up by a new request or without cause comes back too early; the loop then computes the
    // remaining rest again.
    if (pkSubTime(&now, &r->remTime) < static_cast<int64_t>(g->remInterval) * 1000) continue;
    UnlinkRem(g, r);
    r->remTime = now;
    // A finished or answered request gets no message but still goes round the list, so that
    // OpReqStop finds it there.
    if (!r->cancelled && !r->complete && !r->replied && !r->inProgress) SendReminder(r);
    AppendRem(g, r);
  }
  return 0;
}

int mm::PollAgent(void*) {
  MmsGlobals* g = MmsGetGlobals();
  pkAcquireMutex(&g->mutex);
  for (;;) {
    while (g->opPollHead == nullptr) pkWaitCondition(&g->pollWakeup, &g->mutex);
    PkTime now;
    pkGetTime(&now);
    // The same wait as in RemAgent, with its own interval, list and condition, so a slow reminder
    // interval does not delay the polling.
    int64_t restMs = static_cast<int64_t>(g->pollInterval) * 1000 - pkSubTime(&now, &g->opPollHead->pollTime);
    if (restMs > 0) {
      TRACE(TR_MMSOP, "Polling agent sleeping for %d seconds.\n", static_cast<int>((restMs + 999) / 1000));
      pkTimedWaitCondition(&g->pollWakeup, &g->mutex, restMs);
    }
    TRACE(TR_MMSOP, "Polling agent running.\n");
    OpRequest* r = g->opPollHead;
    if (r == nullptr) continue;
    pkGetTime(&now);
    if (pkSubTime(&now, &r->pollTime) < static_cast<int64_t>(g->pollInterval) * 1000) continue;
    UnlinkPoll(g, r);
    if (!r->cancelled && !r->complete) {
      // Seconds are compared with minutes times 60: a wait of 60 expires once 3600 seconds have
      // gone.
      if (pkSubTime(&now, &r->startTime) / 1000 >= static_cast<int64_t>(r->mountWait) * 60) {
        outMountMsgf(8351, r->reqNum, r->volume);
        r->cancelled = 1;
        // The same code that a permanent cancel leaves in OpReqCancel, so the waiter sees an
        // expired request as permanently cancelled.
        r->rc = 3;
      }
      // The waiter is woken at each poll, expired or not, so it can look at its mount again; after
      // an expiry it finds `cancelled` and `rc` already set.
      Wake(r);
    }
    r->pollTime = now;
    AppendPoll(g, r);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start, stop, remind
// ---------------------------------------------------------------------------

int OpReqStart(int type, int devType, int side, const char* text, int textLength, int mode, int mountWait,
               uint16_t element, MmsDriveDesc* drive, MmsLibDesc* library, void* waiter, OpRequest** request) {
  // Cleared before anything can fail, so the caller gets a null request with every error code. The
  // mutex is not taken here: the caller must hold it, since the number search and the three lists
  // depend on it.
  if (request != nullptr) *request = nullptr;
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return MMS_RC_NO_MEMORY;
  if (textLength < 0 || text == nullptr) textLength = 0;
  TRACE(TR_MMSOP, "Allocating new OpRequest block.\n");
  // One block holds the request, the text and its terminator. A text of 6 characters takes
  // sizeof(OpRequest) + 7 bytes, and a single PK_FREE releases it all.
  const size_t size = sizeof(OpRequest) + static_cast<size_t>(textLength) + 1;
  auto* r = static_cast<OpRequest*>(PK_ALLOC(size));
  if (r == nullptr) {
    outMsgf(132, "mmsop", __LINE__, "OpRequest", static_cast<int>(size));
    return MMS_RC_NO_MEMORY;
  }
  // Sets the state flags, the return code and the label prompt to zero, none of which is filled in
  // below.
  std::memset(static_cast<void*>(r), 0, size);
  r->volume = reinterpret_cast<char*>(r + 1);
  if (textLength > 0) std::memcpy(r->volume, text, static_cast<size_t>(textLength));
  r->volume[textLength] = '\0';

  // The next number not held by an outstanding request, so that REPLY and
  // CANCEL REQUEST never reach another request than the one they name.
  int32_t number = g->nextReqNum;
  bool found = false;
  for (int tries = 0; tries < kMaxReqNum; ++tries) {
    // Counting goes on from the last number given and wraps from 999 to 1, so a number just freed
    // is not handed out again at once. After 999 tries each number has been tested.
    number = number >= kMaxReqNum ? 1 : number + 1;
    if (!NumberInUse(g, number)) {
      found = true;
      break;
    }
  }
  if (!found) {
    OUT_DIAG("All %d operator request numbers are in use.~", kMaxReqNum);
    PK_FREE(r);
    return MMS_RC_NO_MEMORY;
  }
  // Stored only once a free number is found; a start that fails leaves the counter where it was.
  g->nextReqNum = number;
  r->reqNum = number;

  pkCreateCondition(&r->wakeCondition);
  r->wakeUp = 1;
  r->type = type;
  r->devType = devType;
  r->side = side;
  r->mode = mode;
  r->mountWait = mountWait;
  r->element = element;
  r->drive = drive;
  r->library = library;
  r->waiter = waiter;
  pkGetTime(&r->startTime);
  // With both times equal to the start, the first poll and the first repeated reminder fall due
  // one full interval from now.
  r->remTime = r->startTime;
  r->pollTime = r->startTime;
  AppendAll(g, r);
  AppendPoll(g, r);
  AppendRem(g, r);
  // The operator hears of the request at once instead of after the first interval. With a wait of
  // 0 no minutes are left and nothing is sent.
  SendReminder(r);
  if (request != nullptr) *request = r;
  return 0;
}

// The caller must hold the mutex, and no thread may still wait on the request's condition. The
// request comes off all three lists before it is freed, because the agents and the commands reach
// it through them. The volume text goes with the block.
void OpReqStop(OpRequest* request) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || request == nullptr) return;
  pkDestroyCondition(&request->wakeCondition);
  UnlinkPoll(g, request);
  UnlinkRem(g, request);
  UnlinkAll(g, request);
  PK_FREE(request);
}

void OpReqRemind(OpRequest* request) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || request == nullptr) return;
  // Taken off and appended again with a new time, so the list stays sorted and the agent's next
  // reminder comes a full interval after this one.
  UnlinkRem(g, request);
  pkGetTime(&request->remTime);
  if (!request->cancelled) SendReminder(request);
  AppendRem(g, request);
}

// ---------------------------------------------------------------------------
// CANCEL REQUEST, REPLY, QUERY REQUEST
// ---------------------------------------------------------------------------

int OpReqCancel(int number, int permanent, const char* administrator, const char* command, int fromCommand,
                OutputStream* output) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return 11;
  // The comparison below and the messages need real strings, so null becomes an empty one.
  const char* admin = administrator != nullptr ? administrator : "";
  const char* cmd = command != nullptr ? command : "";
  const bool toOutput = fromCommand != 0 && output != nullptr;
  pkAcquireMutex(&g->mutex);
  int found = 0;
  int cancelled = 0;
  for (OpRequest* r = g->opReqHead; r != nullptr; r = r->next) {
    if (number != OPREQ_ALL && r->reqNum != number) continue;
    // A request that is already finished is not counted, so naming it ends in the not-found
    // answer, 11.
    if (!r->complete && !r->cancelled) {
      found += 1;
      // A request without a time limit cannot be cancelled: it counts as found but not as
      // cancelled, which gives 4 if nothing else was cancelled.
      if (r->mountWait == OPREQ_NO_LIMIT) {
        if (toOutput) outTextf(output, 8327, cmd, r->reqNum);
      } else {
        r->cancelled = 1;
        // The code must be in place before Wake, as the waiter acts on it. The request stays
        // listed; taking it off is left to OpReqStop.
        r->rc = permanent ? 3 : 2;
        Wake(r);
        cancelled += 1;
        const bool copy = toOutput && std::strcmp(admin, "SERVER_CONSOLE") != 0;
        if (permanent) {
          outMountMsgf(8343, r->reqNum, r->volume, admin);
          if (copy) outTextf(output, 8343, r->reqNum, r->volume, admin);
        } else {
          outMountMsgf(8342, r->reqNum, r->volume, admin);
          if (copy) outTextf(output, 8342, r->reqNum, r->volume, admin);
        }
      }
    }
    // Outstanding numbers are unique, so the first match ends the search.
    if (number != OPREQ_ALL) break;
  }
  const bool anyRequest = g->opReqHead != nullptr;
  pkReleaseMutex(&g->mutex);
  // One success is enough. With three requests, one of them without limit, found is 3 and
  // cancelled 2, and the result is 0.
  if (cancelled > 0) return 0;
  if (found > 0) return 4;
  if (toOutput) {
    if (anyRequest) outTextf(output, 8345, cmd);
    else outTextf(output, 8346, cmd);
  }
  return 11;
}

void OpReqCancelMount(void* waiter, const char* administrator) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return;
  // The numbers first: OpReqCancel takes the mutex itself.
  std::vector<int32_t> numbers;
  pkAcquireMutex(&g->mutex);
  for (OpRequest* r = g->opReqHead; r != nullptr; r = r->next) {
    // The same conditions as in OpReqCancel, so requests it would refuse are left out beforehand.
    if (r->waiter == waiter && !r->cancelled && !r->complete && r->mountWait != OPREQ_NO_LIMIT)
      numbers.push_back(r->reqNum);
  }
  pkReleaseMutex(&g->mutex);
  // Numbers are kept rather than pointers, because a request may be stopped and freed once the
  // mutex is released. One that has gone is simply not found, and without an output nothing is
  // written about it.
  for (int32_t number : numbers) OpReqCancel(number, 0, administrator, nullptr, 0, nullptr);
}

int OpReqReply(int number, OutputStream* output, const char* command, const char* label) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return 11;
  pkAcquireMutex(&g->mutex);
  OpRequest* r = g->opReqHead;
  while (r != nullptr && r->reqNum != number) r = r->next;
  if (r != nullptr) {
    r->replied = 1;
    // The label is stored before the wake-up so the waiter finds it. An overlong one is cut, and
    // the last byte is set because strncpy does not terminate a full buffer.
    if (label != nullptr) {
      std::strncpy(r->labelPrompt, label, sizeof r->labelPrompt - 1);
      r->labelPrompt[sizeof r->labelPrompt - 1] = '\0';
    }
    Wake(r);
  }
  pkReleaseMutex(&g->mutex);
  // After the release `r` is only compared with null, not followed, since its owner may already
  // have freed it.
  if (r == nullptr) {
    if (output != nullptr) outTextf(output, 8345, command != nullptr ? command : "");
    return 11;
  }
  if (output != nullptr) outTextf(output, 8499);
  return 0;
}

int OpReqQuery(int number, OutputStream* output, const char* command) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return 11;
  // The lines are gathered under the mutex and written after it is released:
  // a slow reader of the output must not hold up every mount.
  std::vector<RequestView> shown;
  PkTime now;
  // Taken once, so all lines shown count their minutes from the same moment.
  pkGetTime(&now);
  pkAcquireMutex(&g->mutex);
  for (OpRequest* r = g->opReqHead; r != nullptr; r = r->next) {
    if (number != OPREQ_ALL && r->reqNum != number) continue;
    bool limited = r->mountWait != OPREQ_NO_LIMIT;
    // An expired request is hidden even before PollAgent marks it cancelled; one without a limit
    // is shown however old it is.
    if (!r->complete && !r->inProgress && !r->cancelled && (!limited || MinutesLeft(r, now) > 0))
      shown.push_back(View(r, now));
    if (number != OPREQ_ALL) break;
  }
  const bool anyRequest = g->opReqHead != nullptr;
  pkReleaseMutex(&g->mutex);
  const char* cmd = command != nullptr ? command : "";
  if (shown.empty()) {
    if (output != nullptr) {
      // 8345 when requests exist but none qualifies, 8346 when the list is empty.
      if (anyRequest) outTextf(output, 8345, cmd);
      else outTextf(output, 8346, cmd);
    }
    return 11;
  }
  // The test matters beyond the header line: Emit with a null output would send the lines as mount
  // messages.
  if (output != nullptr) {
    outTextf(output, 8352);
    for (const RequestView& v : shown) Emit(v, output);
  }
  return 0;
}
