// SHOW: the service engineer's view into a running server. AdmShow owns the
// subcommand table; each row checks its arguments and hands the work to the
// component that keeps the state shown.
//
// Roles: in the storage agent the subcommands of the database engine,
// recovery log, volume manager, buffer pool, inventory and bitfile internals
// answer 3604 after their checks, to the message log and to the issuer, with
// RC_NOTAVAILABLE, so that a routed command or script sees that nothing was
// shown. In the server role they run their owner's display where it is
// built; a subcommand whose owner is not running or not built says so
// (2039, 2037) and answers RC_NOTAVAILABLE as well.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitfile/bf.h"
#include "command/commands.h"
#include "contract/adm.h"
#include "database/buf.h"
#include "database/db.h"
#include "database/log.h"
#include "database/lvm.h"
#include "dbbackup/ic.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "dispatch/dispatch.h"
#include "dispatch/show.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "san/na.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/admstart.h"
#include "stgadmin/stgadm.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

// Threads of the launch test alive at once, all commands together; a
// larger tree is refused before any thread starts.
std::atomic<int> gLaunchThreads{0};

// What each handler gets: the parsed command, its output stream and the token count. Token 1 is
// the subcommand, so its first argument is token 2, and a test for tokens < 3 means that no
// argument was given.
struct ShowContext {
  admCmdDesc* command;
  OutputStream* out;
  int tokens;  // the descriptor's token count
  // Gives nullptr past the last token, so a handler can pass an optional argument on without
  // checking the count first.
  const char* Token(int i) const { return i < tokens ? command->tokens[i] : nullptr; }
};

// Changes the caller's text itself. A descriptor token that went through here stays upper-cased in
// later messages as well. A null pointer is accepted and does nothing.
void UpperInPlace(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

// Token i upper-cased in place abbreviates `word` (at least `minimum`).
bool KeywordAt(ShowContext& c, int i, const char* word, int minimum) {
  // A missing token is simply no match, so optional keywords need no count check by the caller.
  if (i >= c.tokens || c.command->tokens[i] == nullptr) return false;
  // The token is changed even when it turns out not to match, so a later test or an Invalid answer
  // sees the upper-case form.
  UpperInPlace(c.command->tokens[i]);
  return Abbrev(c.command->tokens[i], word, minimum) != 0;
}

// Accepts one to nine digits, with one leading sign where allowSign is set. Null, an empty text
// and a lone sign are refused.
bool IsDecimal(const char* text, bool allowSign) {
  if (text == nullptr || *text == '\0') return false;
  if (allowSign && (*text == '-' || *text == '+')) ++text;
  // The length is taken after the sign: "-123456789" passes and "1234567890" does not. The largest
  // value, 999999999, fits in 32 bits, so callers can use atoi or atol without a range check.
  if (*text == '\0' || std::strlen(text) > 9) return false;
  for (; *text != '\0'; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// The common answer to too few arguments. Handlers return its result directly, so the message and
// the return code stay together.
int Missing(ShowContext& c) {
  outTextf(c.out, 2022, c.command->commandName);
  return RC_SYNTAX;
}

// The common answer to an argument that is present but not acceptable. A null token prints as an
// empty text, which lets callers pass Token(i) without a test.
int Invalid(ShowContext& c, const char* token) {
  outTextf(c.out, 2020, c.command->commandName, token != nullptr ? token : "");
  return RC_SYNTAX;
}

// The answer of a subcommand that the storage agent leaves to its database
// server, and in the server role of one whose owner is not built.
int NotHere(ShowContext& c) {
  if (!pkIsServerRole()) return AdmDBCUnsup(c.command);
  outTextf(c.out, 2037, c.command->commandName);
  return RC_NOTAVAILABLE;
}

// A display of the database engine: in the server role run it when the
// engine component in `slot` is up.
template <typename F>
int Engine(ShowContext& c, int slot, F show) {
  if (!pkIsServerRole()) return AdmDBCUnsup(c.command);
  if (pkGetAnchor(slot) == nullptr) {
    outTextf(c.out, 2039, c.command->commandName);
    return RC_NOTAVAILABLE;
  }
  // The display's own result is not looked at: once the anchor exists, the answer is RC_OK.
  show();
  return RC_OK;
}


// ---------------------------------------------------------------------------
// Affinity clusters
// ---------------------------------------------------------------------------

// A cluster that a live session still belongs to (by its affinity id, or
// its session number's low bits when it has none). The caller holds the
// session manager's mutex.
bool ClusterInUse(const SmAnchor* smv, const SmAffinityCluster* cluster) {
  // The cheap test comes first: a cluster with sessions still remaining is in use without a search
  // of the session table.
  if (cluster->remaining > 0) return true;
  for (int i = 0; i < smv->sessCount; ++i) {
    const SessionDescriptor* s = smv->sessTable[i];
    // The table can have empty slots below sessCount.
    if (s == nullptr) continue;
    // A session without an affinity id counts under the low 16 bits of its number: session 65541
    // (0x10005) belongs to cluster 5.
    uint16_t id = s->affinityId != 0 ? s->affinityId : static_cast<uint16_t>(s->sessNum & 0xFFFFu);
    if (id == cluster->affinityId) return true;
  }
  return false;
}

// Lists the affinity clusters and, with DELETE, then frees those that no live session belongs to.
// Listing and deleting happen under one hold of both mutexes, so no cluster can join or leave the
// list between the two passes as long as other code changes it under the same mutexes.
int ShowAffinity(ShowContext& c) {
  bool remove = KeywordAt(c, 2, "DELETE", 1);
  SmAnchor* smv = smGetAnchor();
  // Without a session manager there is no list to walk, and the command answers as for an empty
  // one.
  if (smv == nullptr) {
    outPrintf(c.out, "End of Affinity Cluster List. (%d)\n", 0);
    return RC_OK;
  }
  PackedDate now;
  LocalDate(&now);
  // The session table's mutex before the cluster list's, as the session's
  // end takes them.
  pkAcquireMutex(&smv->mutex);
  pkAcquireMutex(&smv->affinityMutex);
  int listed = 0;
  for (SmAffinityCluster* k = smv->affinityList; k != nullptr; k = k->next) {
    ++listed;
    char age[32];
    // A cluster created today shows its age in minutes, an older one in days: 7260 seconds give
    // "121 Min".
    int32_t days = SubDate(now, k->created);
    if (days == 0)
      std::snprintf(age, sizeof age, "%d Min", static_cast<int>(SecondsBetween(k->created, now) / 60));
    else
      std::snprintf(age, sizeof age, "%d Day", static_cast<int>(days));
    outPrintf(c.out, "Affinity Cluster #%d, (%s old)\n", k->affinityId, age);
    outPrintf(c.out, "\tSession Count: %d\tSess Remaining: %d\n", k->sessionCount, static_cast<int>(k->remaining));
    outPrintf(c.out, "\tmasterThreadCount    : %d\n", k->sessionCount);
  }
  // The deletion is a second pass, so the list above and the count at the end include clusters
  // that are removed here.
  if (remove) {
    outPrintf(c.out, "Deleting Affinity Cluster List...\n");
    // `link` points at the pointer that leads to the current cluster, so the head and a middle
    // entry are unlinked the same way. With A in use and B and C free, link moves to A's next
    // field, which then becomes C and finally null.
    SmAffinityCluster** link = &smv->affinityList;
    while (*link != nullptr) {
      SmAffinityCluster* k = *link;
      if (ClusterInUse(smv, k)) {
        outPrintf(c.out, "Affinity Cluster #%d is in use and is kept.\n", k->affinityId);
        // Only a kept cluster moves link forward. After a removal *link already leads to the
        // following cluster, and moving on would skip it.
        link = &k->next;
        continue;
      }
      *link = k->next;
      // The condition lies inside the cluster, so it has to be destroyed before the memory is
      // freed.
      pkDestroyCondition(&k->condition);
      PK_FREE(k);
    }
  }
  // Released in the reverse of the order in which they were taken.
  pkReleaseMutex(&smv->affinityMutex);
  pkReleaseMutex(&smv->mutex);
  outPrintf(c.out, "End of Affinity Cluster List. (%d)\n", listed);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// TIME, PRODUCT, SQLTABLES
// ---------------------------------------------------------------------------

int ShowTime(ShowContext& c) {
  PackedDate local, gmt;
  // Both times come from one call, so the local and GMT lines describe the same reading.
  LocalAndGmtDate(&local, &gmt);
  outBeginTable(c.out, 1);
  outTabColumn(c.out, 40, 0, 23139);
  // The packed year counts from 1900, so 99 is shown as 1999. The month is passed on unchanged.
  outTabDateTime(c.out, 0, local.year + 1900, local.mon, local.day, local.hour, local.min, local.sec);
  outEndTable(c.out);
  char date[DATE_TEXT_SIZE], time[DATE_TEXT_SIZE];
  outFmtDate(c.out, date, gmt.year + 1900, gmt.mon, gmt.day);
  outFmtTime(c.out, time, gmt.hour, gmt.min, gmt.sec);
  outPrintf(c.out, "UTC (GMT) Date/Time is: %s %s~", date, time);
  // Stays DATE_NONE when the administrator's variables do not exist, and the last line is then
  // formatted from that value.
  PackedDate noted = DATE_NONE;
  if (admVars* vars = admGetVars(); vars != nullptr) {
    // The date is copied under the mutex and formatted after the release, so no output is written
    // while the mutex is held.
    pkAcquireMutex(&vars->mutex);
    noted = vars->lastNotedDate;
    pkReleaseMutex(&vars->mutex);
  }
  outFmtDate(c.out, date, noted.year + 1900, noted.mon, noted.day);
  outFmtTime(c.out, time, noted.hour, noted.min, noted.sec);
  outPrintf(c.out, "Last Noted Date/Time is: %s %s~", date, time);
  return RC_OK;
}

// Writes product items 1 to 12 through OUT_DIAG instead of the command's stream. An item that
// cannot be read gets an error line and the loop goes on, so the command answers RC_OK in either
// case.
int ShowProduct(ShowContext& c) {
  char item[PROD_INFO_SIZE];
  for (int i = 1; i <= 12; ++i) {
    if (prodGetInfo(item, i) == 0)
      OUT_DIAG("Product item %d = %s.~", i, item);
    else
      OUT_DIAG("Error getting product item %d.~", i);
  }
  (void)c;
  return RC_OK;
}

// CREATE SQLTABLE, which maps tables, is not part of this server, so the
// list is always empty.
int ShowSqlTables(ShowContext& c) {
  outPrintf(c.out, "No mapped tables found.~");
  return RC_OK;
}

// ---------------------------------------------------------------------------
// CONFIGURATION
// ---------------------------------------------------------------------------

const char* const kConfigCmds[] = {
    "SHOW TIME", "Q STATUS", "Q DOMAIN", "Q NODE", "Q OPTION", "Q PROCESS", "Q SESSION", "Q DB F=D",
    "Q DBVOLUME * F=D", "Q LOG F=D", "Q LOGVOLUME * F=D", "Q DEVCLASS * F=D", "Q STGPOOL * F=D", "Q VOLUME",
    "Q MGMTCLASS", "Q COPYGROUP * * * STANDARD TYPE=BACKUP", "Q COPYGROUP * * * STANDARD TYPE=ARCHIVE",
    "Q SCHEDULE", "Q ASSOCIATION", "SHOW BUFVARS", "SHOW CSVARS", "SHOW DBVARS", "SHOW LVM", "SHOW LVMCOPYTABLE",
    "SHOW LVMVOLS", "SHOW SSVARS", "SHOW TMVARS", "SHOW TXNT", "SHOW LOCKS", "SHOW FORMAT6720",
    "SHOW FORMATDEVCLASS"};

int ShowConfigRow(ShowContext& c) { return ShowConfig(c.command); }

// ---------------------------------------------------------------------------
// Thread tests
// ---------------------------------------------------------------------------

struct ThreadLaunchInfo {
  // Carried from the command down the tree. The threads print their exit lines to a null stream
  // instead, as the command has long returned by then.
  OutputStream* out;
  // Levels still to be started below this thread; 0 or less makes it a leaf.
  int32_t depth;
  // Threads that each thread above the leaves starts.
  int32_t children;
};

// One thread of the launch tree. It owns `argument` and frees it. A leaf only waits, while a
// parent starts its children with a depth one lower and then waits too. Its slot in gLaunchThreads
// was reserved by ShowThreadLaunch before the tree began, so it gives the slot back at its end and
// adds nothing for its children.
int AdmThreadLaunch(void* argument) {
  auto* info = static_cast<ThreadLaunchInfo*>(argument);
  char self[32];
  pkPrtThreadId(pkGetThreadId(), self);
  OUT_DIAG("Context Trace Report~");
  if (info->depth <= 0) {
    // Freed before the long wait, since a leaf needs nothing more from it.
    PK_FREE(info);
    pkDelayThread(300000);
    outPrintf(nullptr, "(%s) Leaf Exit~", self);
    gLaunchThreads.fetch_sub(1);
    return 0;
  }
  // The values are kept on the stack so that the block can be freed at once. Each child gets a
  // block of its own, because the threads end in no fixed order and each frees what it was given.
  ThreadLaunchInfo copy = *info;
  copy.depth -= 1;
  PK_FREE(info);
  for (int i = 0; i < copy.children; ++i) {
    auto* child = static_cast<ThreadLaunchInfo*>(PK_ALLOC(sizeof(ThreadLaunchInfo)));
    if (child == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "ThreadLaunchInfo", 12);
      gLaunchThreads.fetch_sub(copy.children - i);
      break;
    }
    *child = copy;
    int number = 0;
    if (pkBeginNamedThread(AdmThreadLaunch, child, nullptr, &number, "AdmThreadLaunch") != 0) {
      PK_FREE(child);
      gLaunchThreads.fetch_sub(copy.children - i);
      break;
    }
    // Nobody joins the children, so they are detached to let their resources go when they end.
    pkDetachThread(number);
  }
  // The two waits add up to 300000, the same as a leaf's single wait, so parents and leaves stay
  // alive together. The second report is written while the children still wait.
  pkDelayThread(120000);
  OUT_DIAG("Context Trace Report~");
  pkDelayThread(180000);
  outPrintf(nullptr, "(%s) Parent Exit~", self);
  gLaunchThreads.fetch_sub(1);
  return 0;
}

// Threads a launch of `depth` and `children` starts: 1 + k + k^2 + ... + k^d,
// or -1 above `cap`.
int LaunchSize(int depth, int children, int cap) {
  // The total starts at 1 for the root. Depth 3 with 2 children adds 2, 4 and 8, which makes 15;
  // depth 0 or no children gives 1.
  long total = 1, level = 1;
  for (int d = 0; d < depth; ++d) {
    level *= children;
    total += level;
    // Tested at every level, so a tree that is too large is given up as soon as the total passes
    // the cap.
    if (total > cap) return -1;
  }
  return static_cast<int>(total);
}

// Takes an optional depth and an optional number of children; without them it starts the 15
// threads of depth 3 and 2 children. The command starts only the root thread and returns without
// waiting for the tree.
int ShowThreadLaunch(ShowContext& c) {
  int depth = 3, children = 2;
  if (c.tokens < 2 || c.tokens > 4) return Missing(c);
  if (c.tokens >= 3) {
    // A sign is accepted here: a negative depth is treated as 0 and starts a single leaf.
    if (!IsDecimal(c.Token(2), true)) return Invalid(c, c.Token(2));
    depth = std::atoi(c.Token(2));
  }
  if (c.tokens == 4) {
    if (!IsDecimal(c.Token(3), true)) return Invalid(c, c.Token(3));
    children = std::atoi(c.Token(3));
  }
  // A negative number can only come from the fourth token, as the default is 2, so token 3 exists
  // here.
  if (children < 0) return Invalid(c, c.Token(3));
  int size = LaunchSize(depth < 0 ? 0 : depth, children, ADM_SHOW_MAX_LAUNCH_THREADS);
  // The slots are added first and compared afterwards. Two commands at the same time therefore see
  // each other's reservation and cannot both pass on the same free slots. A tree refused by
  // LaunchSize adds nothing.
  if (size < 0 || gLaunchThreads.fetch_add(size) + size > ADM_SHOW_MAX_LAUNCH_THREADS) {
    // Takes back the reservation made in the test above; a size of -1 made none.
    if (size > 0) gLaunchThreads.fetch_sub(size);
    // Names the last number given. Without arguments token 2 is null, and the message shows an
    // empty text.
    return Invalid(c, c.Token(c.tokens == 4 ? 3 : 2));
  }
  // The root thread takes over this block and frees it; only when the thread does not start is it
  // freed here.
  auto* info = static_cast<ThreadLaunchInfo*>(PK_ALLOC(sizeof(ThreadLaunchInfo)));
  if (info == nullptr) {
    gLaunchThreads.fetch_sub(size);
    outMsgf(132, __FILE__, __LINE__, "ThreadLaunchInfo", 12);
    return RC_NOMEMORY;
  }
  *info = ThreadLaunchInfo{c.out, depth, children};
  int number = 0;
  if (pkBeginNamedThread(AdmThreadLaunch, info, nullptr, &number, "AdmThreadLaunch") != 0) {
    // No thread of the tree exists yet, so the whole reservation goes back.
    gLaunchThreads.fetch_sub(size);
    PK_FREE(info);
    outTextf(c.out, 2032, c.command->commandName);
    return RC_ERROR;
  }
  pkDetachThread(number);
  return RC_OK;
}

// The try-mutex and thread-capture tests. Their threads count in
// gOtherThreads while they run.
std::atomic<int> gOtherThreads{0};

// Shared by the command and its two threads. The command may stop waiting before the threads are
// done, so the block belongs to no single one of them and is freed through the holders count.
struct TryMutexTest {
  MutexHandle mutex;
  // Threads not yet through with the mutex. The command waits on this count; it does not decide
  // who frees the block.
  std::atomic<int> running;
  std::atomic<int> holders;  // the command and each thread: the last frees it
};

void DropTryMutexTest(TryMutexTest* test) {
  // fetch_sub returns the value before the subtraction, so 1 means that this was the last holder.
  // Anyone else must not touch `test` after this line.
  if (test->holders.fetch_sub(1) != 1) return;
  pkDestroyMutex(&test->mutex);
  delete test;
}

// Polls until the mutex is free, keeps it for a while and lets it go. Of the two threads one gets
// it at once, and the other reports a failed try on each round until the first releases it.
int AdmTestTryMutex(void* argument) {
  auto* test = static_cast<TryMutexTest*>(argument);
  char self[32];
  pkPrtThreadId(pkGetThreadId(), self);
  while (pkTryMutex(&test->mutex) == 0) {
    outPrintf(nullptr, "(%s) TEST TRY MUTEX: Failed to get mutex.~", self);
    pkDelayThread(100);
  }
  outPrintf(nullptr, "(%s) TEST TRY MUTEX: Acquired mutex.~", self);
  pkDelayThread(2000);
  pkReleaseMutex(&test->mutex);
  // Lowered after the release and before the hold is dropped: the command may go on from here, but
  // the block still exists through this thread's own hold.
  test->running.fetch_sub(1);
  DropTryMutexTest(test);
  gOtherThreads.fetch_sub(1);  // last: a thread counted is one not yet done with `test`
  return 0;
}

// The command waits for both threads (6 s on the program clock at the
// most); a mutex still in use after that is left to its threads, and the
// last of them destroys it (it used to stay allocated for good).
int ShowTryMutex(ShowContext& c) {
  auto* test = new (std::nothrow) TryMutexTest;
  if (test == nullptr) {
    outTextf(c.out, 2001);
    return RC_NOMEMORY;
  }
  pkCreateMutex(&test->mutex);
  test->running.store(0);
  // The command's own hold. It keeps the block alive while threads are started, even if the first
  // one ends before the second begins.
  test->holders.store(1);
  for (int i = 0; i < 2; ++i) {
    int number = 0;
    // All three counts go up before the thread starts. A fast thread would otherwise lower them
    // first, and could free the block while the command still uses it.
    test->running.fetch_add(1);
    test->holders.fetch_add(1);
    gOtherThreads.fetch_add(1);
    if (pkBeginNamedThread(AdmTestTryMutex, test, nullptr, &number, "AdmTestTryMutex") != 0) {
      // A thread that did not start cannot lower its counts, so they are undone here. Holders
      // cannot reach 0 by this, because the command still has its own.
      test->running.fetch_sub(1);
      test->holders.fetch_sub(1);
      gOtherThreads.fetch_sub(1);
      continue;
    }
    pkDetachThread(number);
  }
  int64_t start = pkMonotonicMs();
  while (test->running.load() > 0 && pkMonotonicMs() - start < 6000) pkDelayThread(100);
  // After this the block may be gone. With both threads finished, or none started, this call
  // usually frees it; after a timeout the last thread does.
  DropTryMutexTest(test);
  return RC_OK;
}

// The thread-capture chains: each step starts the next one and joins or
// detaches it; the last steps start two waiting threads.
enum CaptureStep {
  // The values index kCapture, so the rows there have to stay in this order.
  CAPTURE_JOIN, CAPTURE_JOIN1, CAPTURE_JOIN2, CAPTURE_DETACH, CAPTURE_DETACH1, CAPTURE_DETACH2,
  // CHILD detaches its first two steps and then runs JOIN2, which joins its waiting threads.
  // PARENT joins its first two and then runs DETACH2, which detaches them. Each of the four chains
  // comes to five threads.
  CAPTURE_CHILD, CAPTURE_CHILD1, CAPTURE_PARENT, CAPTURE_PARENT1, CAPTURE_WAIT,
};

struct CaptureRow {
  const char* name;
  int next;   // the step it starts; -1: two waiting threads
  bool join;  // joins what it started, else detaches it
};

const CaptureRow kCapture[] = {
    {"AdmContextThreadsCaptureJoin", CAPTURE_JOIN1, true},
    {"AdmContextThreadsCaptureJoin1", CAPTURE_JOIN2, true},
    {"AdmContextThreadsCaptureJoin2", -1, true},
    {"AdmContextThreadsCaptureDetach", CAPTURE_DETACH1, false},
    {"AdmContextThreadsCaptureDetach1", CAPTURE_DETACH2, false},
    {"AdmContextThreadsCaptureDetach2", -1, false},
    {"AdmContextThreadsCaptureChildOnly", CAPTURE_CHILD1, false},
    {"AdmContextThreadsCaptureChildOnly1", CAPTURE_JOIN2, false},
    {"AdmContextThreadsCaptureParentOnly", CAPTURE_PARENT1, true},
    {"AdmContextThreadsCaptureParentOnly1", CAPTURE_DETACH2, true},
    {"AdmContextThreadsCaptureWait", -2, false},
};

int CaptureThread(void* argument);

// Starts step `step`: its thread number, or -1.
int StartCapture(int step) {
  int number = 0;
  // Counted before the start, so that the thread cannot lower the count before it was raised.
  gOtherThreads.fetch_add(1);
  // The step number itself travels in the pointer, so there is no block to allocate or free.
  if (pkBeginNamedThread(CaptureThread, reinterpret_cast<void*>(static_cast<intptr_t>(step)), nullptr, &number,
                         kCapture[step].name) != 0) {
    gOtherThreads.fetch_sub(1);
    return -1;
  }
  return number;
}

void Finish(int number, bool join) {
  // A step that did not start has no thread to join or detach; the chain simply ends there.
  if (number < 0) return;
  if (join) pkJoinThread(number);
  else pkDetachThread(number);
}

int CaptureThread(void* argument) {
  const CaptureRow& row = kCapture[static_cast<int>(reinterpret_cast<intptr_t>(argument))];
  // -2 marks the waiting thread itself, which starts nothing and ends after its delay.
  if (row.next == -2) {
    pkDelayThread(5000);
  } else if (row.next == -1) {
    // Both waiting threads are started before either is joined, so they run side by side. They
    // wait 5000 and this thread 2000, so the diagnostic line is normally written while both are
    // still alive.
    int first = StartCapture(CAPTURE_WAIT), second = StartCapture(CAPTURE_WAIT);
    pkDelayThread(2000);
    OUT_DIAG("testing hang!1\n");
    Finish(first, row.join);
    Finish(second, row.join);
  } else {
    Finish(StartCapture(row.next), row.join);
  }
  // A step that joins stays counted until the threads it started have ended; a step that detaches
  // leaves the count while they may still run.
  gOtherThreads.fetch_sub(1);
  return 0;
}

// Runs one chain from its first step. With `join` the command returns after that step has ended:
// for OUTJOIN this covers the whole chain, while for OUTPARENT the two detached waiting threads
// may still run.
int ShowCapture(ShowContext& c, int first, bool join) {
  MutexHandle mutex;
  pkCreateMutex(&mutex);
  int number = StartCapture(first);
  Finish(number, join);
  pkDestroyMutex(&mutex);
  // Only the failure to start the first step is reported here; later steps of the chain run in
  // threads whose results nobody reads.
  if (number < 0) {
    outTextf(c.out, 2032, c.command->commandName);
    return RC_ERROR;
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// The subcommand table
// ---------------------------------------------------------------------------

typedef int (*ShowHandler)(ShowContext& c);

struct ShowRow {
  const char* word;
  // The shortest abbreviation accepted. A minimum equal to the word's length, as for FORMAT6720,
  // asks for the full word.
  int minimum;
  ShowHandler run;
};

int Unsupported(ShowContext& c) { return NotHere(c); }
// SHOW VOLUMEUSAGE searches the server role's bitfile clusters; the agent
// has none of its own.
int ShowReclaim(ShowContext& c) { return pkIsServerRole() ? bfShowReclaim(c.command) : NotHere(c); }
int ShowVolumeUsage(ShowContext& c) { return pkIsServerRole() ? AdmShowVolumeUsage(c.command) : NotHere(c); }

// For subcommands that need at least one argument: its absence is a syntax error before the role
// is looked at.
int NeedThree(ShowContext& c) { return c.tokens < 3 ? Missing(c) : NotHere(c); }

// Disk storage's displays (server role, where disk storage is started).
int ShowDiskVolumes(ShowContext& c) {
  if (!pkIsServerRole()) return AdmDBCUnsup(c.command);
  dsShowOnlineVols(c.out);
  return RC_OK;
}

int ShowDiskFreeMap(ShowContext& c) {
  // The missing argument is reported in both roles, but the number itself is examined only in the
  // server role.
  if (c.tokens < 3) return Missing(c);
  if (!pkIsServerRole()) return AdmDBCUnsup(c.command);
  if (!IsDecimal(c.Token(2), false) || std::strlen(c.Token(2)) > 10) return Invalid(c, c.Token(2));
  long long volId = std::strtoll(c.Token(2), nullptr, 10);
  if (volId > INT32_MAX) return Invalid(c, c.Token(2));
  dsShowVolFreeMap(c.out, static_cast<int32_t>(volId));
  return RC_OK;
}

int NumberAndLetter(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  return NotHere(c);
}

int ShowBufStats(ShowContext& c) {
  bool reset = KeywordAt(c, 2, "RESET", 1);
  (void)reset;
  return Engine(c, ANCHOR_BUFFER_POOL, [&] { bufShowStats(c.out); });
}

int ShowDbPageLsn(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  // ALL has to be written out; any other word must be an unsigned page number.
  bool all = KeywordAt(c, 2, "ALL", 3) && std::strlen(c.Token(2)) == 3;
  if (!all && !IsDecimal(c.Token(2), false)) {
    outPrintf(c.out, "Invalid page %s.~", c.Token(2));
    return RC_SYNTAX;
  }
  int quiet = KeywordAt(c, 4, "QUIET", 1) ? 1 : 0;
  // With ALL the page is passed as 0, and the separate flag tells the display to ignore the single
  // page form.
  long page = all ? 0 : std::atol(c.Token(2));
  return Engine(c, ANCHOR_DATABASE, [&] { dbShowPageLsn(c.out, page, all ? 1 : 0, quiet); });
}

int ShowDeadlock(ShowContext& c) {
  (void)KeywordAt(c, 2, "KILL", 3);
  return NotHere(c);
}

int ShowLogPage(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  return Engine(c, ANCHOR_LOG, [&] { logShowLogPage(c.out, c.Token(2)); });
}

int ShowLogPinned(ShowContext& c) {
  int cancel = KeywordAt(c, 2, "CANCEL", 1) ? 1 : 0;
  // The database engine's anchor is tested here, not the log's, because the display is the
  // database's own.
  return Engine(c, ANCHOR_DATABASE, [&] { dbShowLogPinned(c.out, cancel, 0); });
}

int ShowLsn(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  return Engine(c, ANCHOR_LOG, [&] { logShowLsn(c.out, c.Token(2), 0); });
}

int ShowLsnFormat(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  int mode;
  if (KeywordAt(c, 2, "HEX", 1))
    mode = 0;
  else if (KeywordAt(c, 2, "OFFSET", 1))
    mode = 1;
  else if (KeywordAt(c, 2, "INTEGER", 1))
    mode = 2;
  else
    return Invalid(c, c.Token(2));
  return Engine(c, ANCHOR_LOG, [&] { logSetLsnPrtMode(mode); });
}

int ShowLvmDiskName(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  UpperInPlace(c.command->tokens[2]);
  // The word must match DB or LOG in full; unlike the keywords tested by KeywordAt, no
  // abbreviation is taken.
  if (std::strcmp(c.Token(2), "DB") != 0 && std::strcmp(c.Token(2), "LOG") != 0) return Invalid(c, c.Token(2));
  // The fourth token is optional, but when given it must be an unsigned number.
  if (c.tokens >= 4 && !IsDecimal(c.Token(3), false)) return Invalid(c, c.Token(3));
  return NotHere(c);
}

int ShowMessages(ShowContext& c) {
  (void)c;
  return RC_OK;
}

int ShowSmpBit(ShowContext& c) { return c.tokens < 4 ? Missing(c) : NotHere(c); }

// REMOVEVOL=n (at least REM) names a volume id to take off the list; any
// other word or value removes nothing.
int ShowScratchVolErr(ShowContext& c) {
  // 0 stands for no removal and is what the display gets unless a valid number is found below.
  int32_t volId = 0;
  if (const char* t = c.Token(2)) {
    char word[64];
    // Works on a copy, so that cutting it at the equals sign leaves the descriptor's token whole.
    std::snprintf(word, sizeof word, "%s", t);
    const char* value = c.command->values[2];
    if (char* eq = std::strchr(word, '=')) {
      *eq = '\0';
      // Points into the token and not into the copy, which may have been cut at 63 characters. For
      // "REMOVEVOL=12" the sign is at offset 9, so the value starts at offset 10 with "12".
      value = t + (eq - word) + 1;
    }
    UpperInPlace(word);
    if (std::strlen(word) >= 3 && Abbrev(word, "REMOVEVOL", 3) != 0) {
      int next = 3;
      // Handles a value set apart by blanks. With the tokens "REMOVEVOL", "=" and "12" the sign is
      // stepped over and token 4 is taken; with "REMOVEVOL=" and "12" the value is token 3.
      if ((value == nullptr || *value == '\0') && c.Token(next) != nullptr && std::strcmp(c.Token(next), "=") == 0) ++next;
      if (value == nullptr || *value == '\0') value = c.Token(next);
      // A null or non-numeric value leaves volId at 0, so the list is still shown and no error is
      // raised.
      if (IsDecimal(value, false)) volId = static_cast<int32_t>(std::atol(value));
    }
  }
  asShowScratchVolError(c.out, volId);
  return RC_OK;
}

int ShowFormat(ShowContext& c) {
  if (c.tokens < 3) return Missing(c);
  return NotHere(c);
}

// The verbs of a backup set on its volumes (server role; the storage agent
// does not read sets for the administrator).
int ShowBackupSet(ShowContext& c) {
  if (!pkIsServerRole()) return AdmDBCUnsup(c.command);
  return bfShowBackupSet(c.command);
}

int ShowTransferStats(ShowContext& c) { return bfShowTransferStats(c.command); }

int ShowBfStats(ShowContext& c) {
  AdmShowBitfileStats(c.command);
  return RC_OK;
}

// Makes a handler of a single display call. The lambda captures nothing, so it converts to the
// plain function pointer of ShowRow, and the expression reaches the command through the name `c`.
// The handler answers RC_OK whatever the call does.
#define RUN(expression) [](ShowContext& c) -> int { expression; (void)c; return RC_OK; }
// The same for a display that needs an engine component: the expression is wrapped once more, so
// that Engine can test the role and the anchor before it is evaluated.
#define ENGINE(slot, expression) [](ShowContext& c) -> int { return Engine(c, (slot), [&] { expression; }); }

// Searched from the top, and the first row that accepts the word wins, so the order is part of the
// syntax. "LOGR" fits both LOGREADCACHE and LOGRESET and runs the first. A new row with a short
// minimum can take over abbreviations of the rows below it.
const ShowRow kShowTable[] = {
    {"AFFINITYCLUSTER", 4, ShowAffinity},
    {"AGGREGATE", 4, Unsupported},
    {"ALLOC", 5, RUN(pkShowAllocMem(c.out))},
    {"ARCHIVES", 1, Unsupported},
    {"ASACQUIRED", 3, RUN(asShowAcquiredVols(c.out))},
    {"ASVOL", 3, RUN(asShowAcquiredVols(c.out))},
    {"ASMOUNTED", 3, RUN(asShowMountedVols(c.out))},
    {"ASQUEUED", 3, RUN(asShowMountQueues(c.out))},
    {"BACKUPSET", 9, ShowBackupSet},
    {"BANNERS", 3, RUN(PrintBanners(c.out))},
    {"BFVARS", 3, Unsupported},
    {"BFOBJECT", 3, Unsupported},
    {"BFSTATS", 4, ShowBfStats},
    {"BUFVARS", 4, ENGINE(ANCHOR_BUFFER_POOL, bufShowVars(c.out))},
    {"BUFCLEAN", 4, ENGINE(ANCHOR_BUFFER_POOL, bufShowClean(c.out))},
    {"BUFDIRTY", 4, ENGINE(ANCHOR_BUFFER_POOL, bufShowDirty(c.out))},
    {"BUFSTATS", 4, ShowBufStats},
    {"BVHDR", 2, NumberAndLetter},
    {"CCVARS", 3, Unsupported},
    {"CONFIGURATION", 6, ShowConfigRow},
    {"CSVARS", 3, Unsupported},
    {"DAMAGED", 3, Unsupported},
    {"DBBACKUPVOLS", 3,
     [](ShowContext& c) {
       // Read before the role and anchor tests; it only looks at the token and needs no database.
       bool all = KeywordAt(c, 2, "ALL", 1);
       return Engine(c, ANCHOR_DATABASE, [&] { icShowBackupVols(c.out, all ? 1 : 0); });
     }},
    {"DBPAGEHDR", 3, NumberAndLetter},
    {"DBPAGELSN", 7, ShowDbPageLsn},
    {"DBTXNSTATS", 5, ENGINE(ANCHOR_DATABASE, dbShowTxnStats(c.out))},
    {"DBTXNTABLE", 6, ENGINE(ANCHOR_DATABASE, dbShowTxnTable(c.out))},
    {"DBVARS", 3, ENGINE(ANCHOR_DATABASE, dbShowVars(c.out))},
    {"DEADLOCK", 5, ShowDeadlock},
    {"DUPLICATES", 6, Unsupported},
    {"TESTDEADLOCK", 8, Unsupported},
    {"DSONLINE", 3, ShowDiskVolumes},
    {"DSVOL", 3, ShowDiskVolumes},
    {"DSFREEMAP", 3, ShowDiskFreeMap},
    {"GROUPMEMBERS", 6, Unsupported},
    {"ICCTL", 3, ENGINE(ANCHOR_DATABASE, icShowCtlDesc(c.out))},
    {"ICHDR", 2, ENGINE(ANCHOR_DATABASE, icShowHdrPage(c.out))},
    {"ICVARS", 3, ENGINE(ANCHOR_DATABASE, icShowVars(c.out))},
    {"IMVARS", 3, Unsupported},
    {"INVOBJECT", 4, Unsupported},
    {"LANGUAGES", 4, RUN(outShowLanguages(nullptr))},
    {"LATCH", 5, RUN(ShowLatch(c.out))},
    {"LOCKTABLE", 4, Unsupported},
    {"LOCKS", 5, Unsupported},
    {"LOGPAGE", 4, ShowLogPage},
    {"LOGPINNED", 5, ShowLogPinned},
    {"LOGREADCACHE", 4, ENGINE(ANCHOR_LOG, logShowReadCache(c.out))},
    {"LOGRESET", 4, ENGINE(ANCHOR_LOG, logShowReset(c.out))},
    {"LOGSTATS", 3, ENGINE(ANCHOR_LOG, logShowStats(c.out))},
    {"LOGSEGTABLE", 6, ENGINE(ANCHOR_LOG, logShowSegTable(c.out))},
    {"LOGVARS", 4, ENGINE(ANCHOR_LOG, logShowVars(c.out))},
    {"LOGWRITECACHE", 4, ENGINE(ANCHOR_LOG, logShowWriteCache(c.out))},
    {"LSN", 3, ShowLsn},
    {"LSNFMT", 4, ShowLsnFormat},
    {"LSNFORMAT", 4, ShowLsnFormat},
    {"LVM", 3, ENGINE(ANCHOR_LVM, lvmShowLvm(c.out))},
    {"LVMCKPTREC", 5, ENGINE(ANCHOR_LVM, lvmShowCkpt(c.out))},
    {"LVMCOPYTABLE", 5, ENGINE(ANCHOR_LVM, lvmShowCopy(c.out))},
    {"LVMCT", 5, ENGINE(ANCHOR_LVM, lvmShowCopy(c.out))},
    {"LVMDISKTABLE", 4, ENGINE(ANCHOR_LVM, lvmShowDisk(c.out))},
    {"LVMDT", 4, ENGINE(ANCHOR_LVM, lvmShowDisk(c.out))},
    {"LVMDISKNAME", 9, ShowLvmDiskName},
    {"LVMDNA", 6, ShowLvmDiskName},
    {"LVMDISKNUM", 9, NeedThree},
    {"LVMDNU", 6, NeedThree},
    {"LVMPAGERANGE", 8, ShowLvmDiskName},
    {"LVMPR", 5, ShowLvmDiskName},
    {"LVMFIXEDAREA", 4, ENGINE(ANCHOR_LVM, lvmShowFixedArea(c.out))},
    {"LVMFA", 4, ENGINE(ANCHOR_LVM, lvmShowFixedArea(c.out))},
    {"LVMIOSTATS", 4, ENGINE(ANCHOR_LVM, lvmShowIOStats(c.out))},
    {"LVMLP", 4, ENGINE(ANCHOR_LVM, lvmShowLP(c.out))},
    {"LVMRESET", 4, ENGINE(ANCHOR_LVM, lvmShowReset(c.out))},
    {"LVMVOLS", 4, ENGINE(ANCHOR_LVM, lvmShowVols(c.out))},
    {"MESSAGES", 4, ShowMessages},
    {"NODEHDR", 4, NumberAndLetter},
    {"NUMSESSIONS", 4, RUN(smShowNumSessions(c.out))},
    {"OBJDIR", 4, ENGINE(ANCHOR_DATABASE, dbShowObjDir(c.out))},
    {"OBJECTS", 3, ENGINE(ANCHOR_DATABASE, dbShowObjects(c.out, 0))},
    {"OBJHDR", 4, Unsupported},
    {"OPENOBJECTS", 4, ENGINE(ANCHOR_DATABASE, dbShowOpenObjects(c.out, 0))},
    {"OPENHDR", 5, Unsupported},
    {"OUTQUEUES", 4, RUN(outPrintQueues())},
    {"PENDING", 4, Unsupported},
    {"PRODUCT", 4, ShowProduct},
    {"RAWNODE", 4, NeedThree},
    {"RECLAIM", 3, ShowReclaim},
    {"RESQUEUE", 4, RUN(admResShow(c.out))},
    {"RESTEST", 4, RUN(admResTest(c.out))},
    {"SCRATCHVOLERR", 10, ShowScratchVolErr},
    {"SCRATCHVOLUMEERR", 10, ShowScratchVolErr},
    {"SESSIONS", 4, RUN(smShowSessions(c.out))},
    {"SMPHDR", 3, NumberAndLetter},
    {"SMPBIT", 4, ShowSmpBit},
    {"SPACEMG", 3, Unsupported},
    {"SQLTABLES", 4, ShowSqlTables},
    {"SSLEASED", 3, Unsupported},
    {"SSOPENSEGS", 3, Unsupported},
    {"SSPOOL", 3, Unsupported},
    {"SSSESSION", 3, RUN(ssShowSessions(c.out))},
    {"SSVARS", 3, RUN(ssShowVars(c.out))},
    {"STACACHE", 5, RUN(smStaCacheShow(c.out))},
    {"TBLSCAN", 4, NeedThree},
    {"TMVARS", 3, Unsupported},
    {"TRANSFERSTATS", 8, ShowTransferStats},
    {"TREESTATS", 4, Unsupported},
    {"TXNSTATS", 3, RUN(tmShowTxnStats(c.out))},
    {"TXNTABLE", 4, RUN(tmShowTxnTable(c.out))},
    {"TIME", 4, ShowTime},
    {"VERSIONS", 1, Unsupported},
    {"VERIFYBKSET", 9, Unsupported},
    {"VERIFYEXPTABLE", 9, Unsupported},
    {"VOLINUSE", 8, [](ShowContext& c) { return AdmShowVolumeInUse(c.command); }},
    {"VOLUMEINUSE", 11, [](ShowContext& c) { return AdmShowVolumeInUse(c.command); }},
    {"VOLUMEUSAGE", 8, ShowVolumeUsage},
    {"VOLUSE", 6, ShowVolumeUsage},
    {"VIRTVOL", 7, NeedThree},
    {"THREADLAUNCH", 7, ShowThreadLaunch},
    {"TRYMUTEX", 4, ShowTryMutex},
    {"OUTJOIN", 4, [](ShowContext& c) { return ShowCapture(c, CAPTURE_JOIN, true); }},
    {"OUTDETACH", 4, [](ShowContext& c) { return ShowCapture(c, CAPTURE_DETACH, false); }},
    {"OUTCHILD", 4, [](ShowContext& c) { return ShowCapture(c, CAPTURE_CHILD, false); }},
    {"OUTPARENT", 4, [](ShowContext& c) { return ShowCapture(c, CAPTURE_PARENT, true); }},
    {"FORMAT6720", 10, ShowFormat},
    {"FORMATDEVCLASS", 14, ShowFormat},
    {"FORMATDLT1", 10, ShowFormat},
    {"FORMATBLOCKSIZECART", 19, ShowFormat},
    {"FIXOPTICALINFO", 14, ShowFormat},
    {"DATAMOVER", 5, RUN(naShowDataMover(c.out, c.Token(2)))},
    {"PATHQ", 5, RUN(naShowPathQ(c.out, c.Token(2), c.Token(3), c.Token(4)))},
    {"PATH", 4, RUN(naShowPath(c.out, c.Token(2), c.Token(3)))},
    {"DISK", 4, RUN(naShowDisk(c.out, c.Token(2)))},
    {"SAN", 3, RUN(naShowSan(c.out))},
};

#undef RUN
#undef ENGINE

}  // namespace

// Adds two counters that are read one after the other, so the sum is no exact snapshot while tests
// are starting or ending.
int admShowTestThreads() { return gLaunchThreads.load() + gOtherThreads.load(); }

// Runs each command of kConfigCmds in turn through the administrative command processor, with a
// banner before each. The list must not name SHOW CONFIGURATION, or the command would run itself
// again without end.
int ShowConfig(admCmdDesc* command) {
  admCmdDesc* line = admAllocCmdDesc();
  if (line == nullptr) {
    outTextf(command->outputStream, 2001);
    return RC_NOMEMORY;
  }
  for (const char* text : kConfigCmds) {
    outPrintf(command->outputStream, "~~**************************************************~");
    outPrintf(command->outputStream, "*** ---> %s ~", text);
    outPrintf(command->outputStream, "**************************************************~~");
    // One descriptor serves all the commands, so it is cleared each time to keep tokens and counts
    // of the last command out of the next.
    std::memset(line, 0, sizeof *line);
    // Points at the constant text in the table, which outlives the descriptor.
    line->commandText = text;
    line->commandLength = static_cast<int32_t>(std::strlen(text));
    line->outputStream = command->outputStream;
    std::memcpy(line->language, command->language, sizeof line->language);
    // The commands run under the issuer's name; AdmShow reads this field for its authority check.
    std::memcpy(line->adminName, command->adminName, sizeof line->adminName);
    line->sqlSession = command->sqlSession;
    // The result is not used: a command that fails does not keep the rest from running, and the
    // whole still answers RC_OK.
    admCommand(line, 2, 1, 0, 0);
  }
  admFreeCmdDesc(line);
  return RC_OK;
}

// Checks authority, then the number of tokens, then looks for the subcommand. An issuer without
// authority therefore learns nothing about whether a subcommand exists.
int dispatch::AdmShow(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  // The server console is not asked for system authority; any other name goes through
  // admAuthSystem.
  if (std::strcmp(command->adminName, "SERVER_CONSOLE") != 0) {
    int rc = admAuthSystem(command);
    // A refusal is told apart from a check that failed, so that an internal error is not reported
    // as missing authority.
    if (rc == ADM_AUTH_REFUSED) {
      outTextf(out, 2035, command->commandName, command->adminName);
      return RC_NOAUTH;
    }
    if (rc != 0) {
      outTextf(out, 2032, command->commandName);
      return RC_ERROR;
    }
  }
  if (command->positionalCount <= 1 || command->tokenCount < 2) {
    outTextf(out, 2022, command->commandName);
    return RC_SYNTAX;
  }
  // The table's words are in upper case, so the subcommand may be typed in any case.
  UpperInPlace(command->tokens[1]);
  ShowContext context{command, out, command->tokenCount};
  for (const ShowRow& row : kShowTable) {
    if (!Abbrev(command->tokens[1], row.word, row.minimum)) continue;
    // The handler's return code is the command's, and no later row is tried.
    return row.run(context);
  }
  int rc = RC_OK;
  // A word that no row accepts is offered to psCommand. A result of 0 means that it took the
  // command, and rc then holds the answer.
  if (psCommand(command, &rc, 0) == 0) return rc;
  int size = static_cast<int>(std::strlen(command->commandName));
  // Appends the unknown word to the command's name, so that the message names both. The space left
  // in the buffer limits the copy, and a long word is cut.
  std::snprintf(command->commandName + size, ADM_COMMAND_NAME_SIZE - size, " %s", command->tokens[1]);
  outTextf(out, 2000, command->commandName);
  return RC_UNKNOWN;
}
