// The session manager: its record in anchor slot 16, the packed session
// table, session numbers, the creation and end of every session descriptor,
// the server's capability bits, outbound sessions and the report of a dead
// connection.
//
// Records and calls are in contract/sm.h (sections "Session descriptor and the
// session manager's record" and "Session manager"); test hooks in
// session/sm_int.h. Invariants are in session/README.md ("Session manager").
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "session/sm_services_int.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/res.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/spi.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "table/tb.h"

constexpr int kCapabilityDatabaseServer = 16;
const int CapabilityTable[SM_CAPABILITY_TABLE_SIZE] = {0,  1,  2,  3,  5,  6,  6,  6,  7,  9,  12, 126,
                                                       10, 14, 15, 18, 19, 20, 21, 23, 25, 26, 28};

namespace {

constexpr int kWaitTries = 3000;           // smWaitForInitialization
constexpr int kWaitDelayMs = 500;
constexpr int kOutboundTries = 1800;       // smOpenSession's wait for the outbound method
constexpr int kOutboundReportTries = 20;   // a message at each 10 seconds of that wait
constexpr int kCapabilityUnicode = 4;
constexpr int kCapabilityRbs = 127;
constexpr int kCapabilityNasPlugin = 22;
constexpr int kCapabilityServerFreePlugin = 27;

SmAnchor* Smv() { return smGetAnchor(); }

// The next number: low 16 bits never 0 (those numbers are skipped).
uint32_t NextSessionNumber(SmAnchor* smv) {
  uint32_t number = ++smv->lastSessNum;
  if ((number & 0xFFFFu) == 0) number = ++smv->lastSessNum;
  return number;
}

// Creates the session's own mutexes and conditions.
void CreateSessionSync(SessionDescriptor* s) {
  pkCreateMutex(&s->sessMutex);
  pkCreateMutex(&s->mediaListMutex);
  for (ConditionHandle& c : s->txnConds) pkCreateCondition(&c);
}

void DestroySessionSync(SessionDescriptor* s) {
  for (ConditionHandle& c : s->txnConds) pkDestroyCondition(&c);
  pkDestroyMutex(&s->sessMutex);
}

void FreeName(char* name, const char* inlineBuffer) {
  if (name != nullptr && name != inlineBuffer) PK_FREE(name);
}

// Frees the media-wait list (each entry with its allocated names) under the
// session's list mutex, then destroys that mutex.
void FreeMediaWaitList(SessionDescriptor* s) {
  pkAcquireMutex(&s->mediaListMutex);
  SmMediaWaitInfo* entry = s->mediaWaitList;
  s->mediaWaitList = nullptr;
  while (entry != nullptr) {
    SmMediaWaitInfo* next = entry->next;
    FreeName(entry->inputClass, entry->inputClassBuf);
    FreeName(entry->outputClass, entry->outputClassBuf);
    FreeName(entry->inputVolume, entry->inputVolumeBuf);
    FreeName(entry->outputVolume, entry->outputVolumeBuf);
    PK_FREE(entry);
    entry = next;
  }
  pkReleaseMutex(&s->mediaListMutex);
  pkDestroyMutex(&s->mediaListMutex);
}

// The affinity count-down of a session whose statistics were not counted by
// its cluster.
void CountDownAffinity(SmAnchor* smv, SessionDescriptor* s) {
  if (s->affinityState != 0) return;
  uint16_t id = s->affinityId != 0 ? s->affinityId : static_cast<uint16_t>(s->sessNum & 0xFFFFu);
  bool master = s->affinityMasterBackup != 0 || s->affinityMasterRestore != 0 || s->affinityMasterArchive != 0 ||
                s->affinityMasterRetrieve != 0;
  pkAcquireMutex(&smv->affinityMutex);
  SmAffinityCluster* cluster = smv->affinityList;
  while (cluster != nullptr && (cluster->affinityId != id || cluster->nodeId != s->nodeId)) cluster = cluster->next;
  if (cluster != nullptr && !master) {
    cluster->remaining--;
    TRACE(TR_ACCNT, "(%d) Cluster Remaining decremented to : %d\n", static_cast<int>(s->sessNum), cluster->remaining);
    // The master waits for the count to reach 0: it is told also about the
    // last count-down, or it would never look again.
    TRACE(TR_ACCNT, "(%d) Hit End Session without counting stats.  Last-Chance Signaling Master\n",
          static_cast<int>(s->sessNum));
    pkSignalCondition(&cluster->condition);
    TRACE(TR_ACCNT, "(%d) Last-Chance Signal Complete\n", static_cast<int>(s->sessNum));
  }
  pkReleaseMutex(&smv->affinityMutex);
}

int IsOpenableType(uint8_t type) {
  switch (type) {
    case SM_SESS_NODE_SCHED:
    case SM_SESS_ADMIN_FROM_SERVER:
    case SM_SESS_SERVER_AS_NODE:
    case SM_SESS_EVENT_SERVER:
    case SM_SESS_CONFIG_SERVER:
    case SM_SESS_REG_SERVER:
    case SM_SESS_LIBRARY_SERVER:
    case SM_SESS_IMPORT:
    case SM_SESS_DB_SERVER:
      return 1;
    default:
      return 0;
  }
}

uint8_t ClientKindOfOutbound(uint8_t type) {
  switch (type) {
    case SM_SESS_ADMIN_FROM_SERVER:
    case SM_SESS_IMPORT:
      return SM_CLIENT_ADMIN;
    case SM_SESS_SERVER_AS_NODE:
      return SM_CLIENT_SERVER_AS_NODE;
    case SM_SESS_EVENT_SERVER:
    case SM_SESS_CONFIG_SERVER:
    case SM_SESS_REG_SERVER:
    case SM_SESS_LIBRARY_SERVER:
    case SM_SESS_DB_SERVER:
      return SM_CLIENT_SERVER;
    default:
      return SM_CLIENT_NODE;
  }
}

// Frees what smInit made so far (a failed start, or the test reset).
void FreeAnchor(SmAnchor* smv) {
  if (smv->sessTable != nullptr) PK_FREE(smv->sessTable);
  if (smv->mountCountHash != nullptr) PK_FREE(smv->mountCountHash);
  pkDestroyMutex(&smv->mutex);
  pkDestroyMutex(&smv->auxMutex);
  pkDestroyMutex(&smv->tbPoolMutex);
  pkDestroyMutex(&smv->acctMutex);
  pkDestroyMutex(&smv->affinityMutex);
  pkDestroyMutex(&smv->nqrMutex);
  pkDestroyCondition(&smv->newSessCond);
  pkDestroyCondition(&smv->abortDoneCond);
  pkDestroyCondition(&smv->mountCountCond);
  pkDestroyCondition(&smv->tbPoolFreeCond);
  pkDestroyCondition(&smv->tbPoolEmptyCond);
  PK_FREE(smv);
}

int StartDetached(PkThreadEntry entry, const char* name) {
  int number = -1;
  if (pkBeginNamedThread(entry, nullptr, nullptr, &number, name) != 0) return -1;
  pkDetachThread(number);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Capability bits
// ---------------------------------------------------------------------------

void smSetCapability(unsigned char* caps, int bit) {
  if (caps == nullptr || bit < 0 || bit >= SM_CAPABILITY_BYTES * 8) return;
  caps[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
}

int sm::impl::smHasCapability(const unsigned char* caps, int bit) {
  if (caps == nullptr || bit < 0 || bit >= SM_CAPABILITY_BYTES * 8) return 0;
  return (caps[bit / 8] & (0x80u >> (bit % 8))) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int sm::impl::smInit(int maxSessions, int startConsole, int refuseSessions) {
  auto* smv = static_cast<SmAnchor*>(PK_ALLOC(sizeof(SmAnchor)));
  if (smv == nullptr) {
    outDiagf(__FILE__, __LINE__, "Insufficient memory to initialize session manager.~");
    return -1;
  }
  std::memset(smv, 0, sizeof(SmAnchor));
  smv->monitorThread = -1;
  smv->sessTableSize = SM_INITIAL_TABLE_SIZE;
  smv->maxSessions = maxSessions;
  smv->sessionsRefused = refuseSessions;
  const ServerOptions* options = optServerOptions();
  if (options != nullptr) {
    smv->verbCheck = options->verbCheck;
    smv->tbPoolMax = options->staMaxPooledSessions;
  }
  pkCreateMutex(&smv->mutex);
  pkCreateMutex(&smv->auxMutex);
  pkCreateMutex(&smv->tbPoolMutex);
  pkCreateMutex(&smv->acctMutex);
  pkCreateMutex(&smv->affinityMutex);
  pkCreateMutex(&smv->nqrMutex);
  pkCreateCondition(&smv->newSessCond);
  pkCreateCondition(&smv->abortDoneCond);
  pkCreateCondition(&smv->mountCountCond);
  pkCreateCondition(&smv->tbPoolFreeCond);
  pkCreateCondition(&smv->tbPoolEmptyCond);

  for (int bit : CapabilityTable) smSetCapability(smv->serverCaps, bit);
  // The server role serves storage agents as their database server.
  if (pkIsServerRole()) smSetCapability(smv->serverCaps, kCapabilityDatabaseServer);
  if (PS_UNICODE_SUPPORTED) smSetCapability(smv->serverCaps, kCapabilityUnicode);
  if (options != nullptr && options->rbs) smSetCapability(smv->serverCaps, kCapabilityRbs);

  smv->mountCountHash = static_cast<void**>(PK_ALLOC(SM_MOUNT_HASH_BUCKETS * sizeof(void*)));
  if (smv->mountCountHash == nullptr) {
    FreeAnchor(smv);
    outDiagf(__FILE__, __LINE__, "Insufficient memory to build prefetch hash table.~");
    return -1;
  }
  std::memset(smv->mountCountHash, 0, SM_MOUNT_HASH_BUCKETS * sizeof(void*));
  size_t tableBytes = static_cast<size_t>(smv->sessTableSize) * sizeof(SessionDescriptor*);
  smv->sessTable = static_cast<SessionDescriptor**>(PK_ALLOC(tableBytes));
  if (smv->sessTable == nullptr) {
    FreeAnchor(smv);
    outDiagf(__FILE__, __LINE__, "Insufficient memory to initialize session manager.~");
    return -1;
  }
  std::memset(smv->sessTable, 0, tableBytes);

  pkSetAnchor(ANCHOR_SESSION, smv);
  // The kernel's lock manager and resource waiter cancel sessions through
  // these.
  static const TmSessionVector kLockCancel = {[](int32_t number) { return smCancelSessionNum(nullptr, number); }};
  static const AdmResSessionVector kWaiterCancel = {::smCancelSessionPtr};
  tmSetSessionVector(&kLockCancel);
  admResSetSessionVector(&kWaiterCancel);
  // The storage agent reaches its database server through the client.
  if (!pkIsServerRole()) tb::SmDbClientInit();
  ccInitServExchanges();

  if (startConsole && StartDetached(SmLocalConsoleSession, "SmLocalConsoleSession") != 0) {
    outDiagf(__FILE__, __LINE__, "Unable to create console session thread.~");
    return -1;
  }
  if (sm::StartMonitor(smv) != 0) {
    outDiagf(__FILE__, __LINE__, "Unable to create session monitor thread.~");
    return -1;
  }
  return 0;
}

int sm::impl::smWaitForInitialization() {
  for (int i = 0; i < kWaitTries; ++i) {
    if (smInitializationIsComplete()) return 0;
    pkDelayThread(kWaitDelayMs);
  }
  return smInitializationIsComplete() ? 0 : -1;
}

int smInitializationIsComplete() { return Smv() != nullptr ? 1 : 0; }

void smSetServerReady() {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  smv->serverReady = 1;
  pkReleaseMutex(&smv->mutex);
}

void SetServerPluginBits(SmAnchor* smv) {
  if (smv == nullptr) return;
  if ((spiGetHandle(1) & 0xFFFFu) != 0) smSetCapability(smv->serverCaps, kCapabilityNasPlugin);
  if ((spiGetHandle(3) & 0xFFFFu) != 0) smSetCapability(smv->serverCaps, kCapabilityServerFreePlugin);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

SessionDescriptor* BeginSession() {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return nullptr;
  pkAcquireMutex(&smv->mutex);

  int slot = -1;
  if (smv->sessCount == smv->sessTableSize) {
    int newSize = smv->sessTableSize + smv->sessTableSize / 2;
    size_t bytes = static_cast<size_t>(newSize) * sizeof(SessionDescriptor*);
    auto* grown = static_cast<SessionDescriptor**>(PK_ALLOC(bytes));
    if (grown == nullptr) {
      pkReleaseMutex(&smv->mutex);
      return nullptr;
    }
    std::memset(grown, 0, bytes);
    std::memcpy(grown, smv->sessTable, static_cast<size_t>(smv->sessTableSize) * sizeof(SessionDescriptor*));
    PK_FREE(smv->sessTable);
    smv->sessTable = grown;
    slot = smv->sessTableSize;
    smv->sessTableSize = newSize;
  } else {
    for (int i = 0; i < smv->sessTableSize; ++i) {
      if (smv->sessTable[i] == nullptr) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      pkReleaseMutex(&smv->mutex);
      outDiagf(__FILE__, __LINE__, "Error locating free session table slot.\n");
      return nullptr;
    }
  }

  auto* s = static_cast<SessionDescriptor*>(PK_ALLOC(sizeof(SessionDescriptor)));
  if (s == nullptr) {
    pkReleaseMutex(&smv->mutex);
    return nullptr;
  }
  std::memset(s, 0, sizeof(SessionDescriptor));
  std::memcpy(s->eyeCatcher, "SESSDESC", sizeof(s->eyeCatcher));
  LocalDate(&s->startDate);
  s->sessNum = NextSessionNumber(smv);
  s->state = SESS_STATE_STARTING;
  s->index = slot;
  s->dataPending = -1;
  const ServerOptions* options = optServerOptions();
  if (options != nullptr) {
    s->txnGroupMax = options->txnGroupMax;
    s->commTimeout = options->commTimeout;
    s->idleTimeout = options->idleTimeout;
  }
  s->affinityState = -1;
  s->crcMode = SM_CRC_UNSET;
  pkGetTime(&s->sessStart);
  CreateSessionSync(s);

  const char* failed = nullptr;
  s->verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(SM_VERB_BUFFER_SIZE));
  if (s->verbBufPtr == nullptr) {
    failed = "Verb Staging Buffer";
  } else {
    s->pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(SM_VERB_BUFFER_SIZE));
    if (s->pushBufPtr == nullptr) failed = "Verb Push Buffer";
  }
  if (failed != nullptr) {
    pkReleaseMutex(&smv->mutex);
    if (s->verbBufPtr != nullptr) PK_FREE(s->verbBufPtr);
    pkDestroyMutex(&s->mediaListMutex);
    DestroySessionSync(s);
    PK_FREE(s);
    outMsgf(132, __FILE__, __LINE__, failed, SM_VERB_BUFFER_SIZE);
    return nullptr;
  }
  s->verbBufSize = SM_VERB_BUFFER_SIZE;
  s->pushBufSize = SM_VERB_BUFFER_SIZE;

  smv->sessTable[slot] = s;
  smv->sessCount++;
  pkReleaseMutex(&smv->mutex);
  s->threadId = pkGetThreadId();
  pkThreadSession(s);
  return s;
}

void EndSession(SessionDescriptor* s) {
  // A password check the session's thread still holds (a door that ended
  // without its answer) passes its name on, after the delay if it failed.
  smEndPasswordChecks();
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return;

  CountDownAffinity(smv, s);

  pkAcquireMutex(&smv->mutex);
  // An abort of the connection that another thread began under this mutex
  // finishes before the session leaves the table: its thread frees the
  // connection right after.
  while (s->abortsInFlight > 0) pkWaitCondition(&smv->abortDoneCond, &smv->mutex);
  // The import context belongs to the import component, which closes it when
  // the session's import ends; the session only forgets it here.
  s->importCtx = nullptr;
  if (s->verbBufPtr != nullptr) PK_FREE(s->verbBufPtr);
  if (s->pushBufPtr != nullptr) PK_FREE(s->pushBufPtr);
  s->verbBufPtr = nullptr;
  s->pushBufPtr = nullptr;
  if (s->heldData != nullptr) PK_FREE(s->heldData);
  s->heldData = nullptr;
  s->heldDataSize = 0;
  s->heldDataLength = 0;
  s->verbBufSize = s->pushBufSize = 0;
  FreeMediaWaitList(s);
  if (s->eventVectors != nullptr) PK_FREE(s->eventVectors);
  s->eventVectors = nullptr;

  if (s->index < 0 || s->index >= smv->sessCount || smv->sessTable[s->index] != s) {
    pkReleaseMutex(&smv->mutex);
    pkLogicAbort("SMV->sessTable[sessP->index] == sessP", __FILE__, __LINE__, "SMSESS078");
    return;
  }

  int slot = s->index;
  smv->sessTable[slot] = nullptr;
  smv->sessCount--;
  sm::DropMountCounts(smv, s);
  bool unsignedEnd = s->signOnPending != 0;
  if (s->signOnPending != 0 && smv->pendingSignOns > 0) smv->pendingSignOns--;
  s->signOnPending = 0;
  if (s->clientCounted && smv->clientSessCount > 0) smv->clientSessCount--;
  for (int i = slot; i < smv->sessCount; ++i) {
    smv->sessTable[i] = smv->sessTable[i + 1];
    smv->sessTable[i]->index = i;
  }
  smv->sessTable[smv->sessCount] = nullptr;
  pkReleaseMutex(&smv->mutex);
  if (unsignedEnd && s->address[0] != '\0') smCountUnsignedEnd(s->address);

  DestroySessionSync(s);
  PK_FREE(s);
  pkThreadSession(nullptr);
}

int sm::impl::smRecordClientKind(SessionDescriptor* s, uint8_t clientKind) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return 0;
  pkAcquireMutex(&smv->mutex);
  s->clientKind = clientKind;
  if (clientKind == SM_CLIENT_NODE && !s->clientCounted) {
    s->clientCounted = 1;
    smv->clientSessCount++;
  }
  // The room of MAXSESSIONS is the signed-on sessions' and this one's: a
  // session still proving its password takes none of it (the bounds of the
  // connections not signed on hold those), so that strangers who know a
  // node's name cannot keep the node's clients out.
  int over = 0;
  if (clientKind != SM_CLIENT_ADMIN && clientKind != SM_CLIENT_SERVER_AS_NODE && clientKind != SM_CLIENT_SERVER) {
    int32_t signedOn = 1;
    for (int32_t i = 0; i < smv->sessCount; ++i) {
      const SessionDescriptor* other = smv->sessTable[i];
      if (other != nullptr && other != s && other->clientCounted && other->signOnPending == 0) ++signedOn;
    }
    if (signedOn > smv->maxSessions) over = 1;
  }
  pkReleaseMutex(&smv->mutex);
  return over;
}

// ---------------------------------------------------------------------------
// Outbound sessions and dead connections
// ---------------------------------------------------------------------------

SessionDescriptor* smOpenSession(uint8_t sessType, int32_t nodeId, const char* name, int32_t method,
                                 const char* address, const char* port) {
  const char* shownName = name != nullptr ? name : "";
  if (!IsOpenableType(sessType)) {
    outMsgf(2572, shownName);
    return nullptr;
  }
  if (sessType == SM_SESS_NODE_SCHED && csStartSession() != 0) return nullptr;
  // After this point a scheduler session must be counted down on failure.
  auto fail = [sessType]() -> SessionDescriptor* {
    if (sessType == SM_SESS_NODE_SCHED) csEndSession();
    return nullptr;
  };
  if (address == nullptr || port == nullptr) {
    outDiagf(__FILE__, __LINE__, "No address or port for the session to %s.~", shownName);
    return fail();
  }

  int tries = 0;
  while (!smOutBoundSessionIsRegistered(method)) {
    // A TCP/IP method whose port could not be opened never registers.
    bool failed = method == COMM_METHOD_TCPIP && tcpAwaitListening(0) < 0;
    if (failed || ++tries > kOutboundTries) {
      outDiagf(__FILE__, __LINE__, "Storage Agent failed to make a connection with the Server - Time Out.~");
      return fail();
    }
    // The wait says what it waits for, every so often.
    if (tries % kOutboundReportTries == 0) outMsgf(8231, shownName, tries * kWaitDelayMs / 1000);
    pkYieldThread();
    pkDelayThread(kWaitDelayMs);
  }
  if (!smOutBoundIsSupported(method)) {
    outMsgf(2717, shownName, static_cast<int>(method));
    return fail();
  }
  CommMethodVector vector{};
  if (smOutBoundOpenSession(method, address, port, &vector) != 0) return fail();

  SessionDescriptor* s = BeginSession();
  if (s == nullptr) {
    // The connection would be left open with nobody to end it.
    if (vector.handle != nullptr && vector.Abort != nullptr) vector.Abort(vector.handle);
    return fail();
  }
  s->sessType = sessType;
  s->nodeId = nodeId;
  s->clientKind = ClientKindOfOutbound(sessType);
  StrCopyCut(s->nodeName, sizeof(s->nodeName), shownName);
  s->owner[0] = '\0';
  const ServerOptions* options = optServerOptions();
  StrCopyCut(s->language, sizeof(s->language), options != nullptr ? optGetLanguage(options) : "AMENG");

  SmAnchor* smv = Smv();
  pkAcquireMutex(&smv->mutex);
  s->comm = vector;
  pkReleaseMutex(&smv->mutex);
  if (vector.Begin != nullptr) vector.Begin(vector.handle, static_cast<int32_t>(s->sessNum));
  if (vector.QryMethod != nullptr) StrCopyCut(s->commMethod, sizeof(s->commMethod), vector.QryMethod(vector.handle));
  return s;
}

void sm::impl::smBoundAnswerWait(SessionDescriptor* s, int32_t ms) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return;
  // Under the mutex: another thread may close the connection meanwhile.
  pkAcquireMutex(&smv->mutex);
  if (s->comm.handle != nullptr && s->comm.Recv == tcpRecv) tcpSetWaitBound(s->comm.handle, ms);
  pkReleaseMutex(&smv->mutex);
}

int smAnswerWaitPassed(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return 0;
  pkAcquireMutex(&smv->mutex);
  int passed = s->comm.handle != nullptr && s->comm.Recv == tcpRecv ? tcpWaitBoundPassed(s->comm.handle) : 0;
  pkReleaseMutex(&smv->mutex);
  return passed;
}

void sm::impl::smCloseSession(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return;
  if (s->sessType == SM_SESS_NODE_SCHED) csEndSession();
  pkAcquireMutex(&smv->mutex);
  CommMethodVector connection = s->comm;
  s->comm.handle = nullptr;
  pkReleaseMutex(&smv->mutex);
  if (connection.handle != nullptr) {
    if (connection.Flush != nullptr) connection.Flush(connection.handle);
    if (connection.Abort != nullptr) connection.Abort(connection.handle);
  }
  EndSession(s);
}

void smKillSession(int32_t sessNum) {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s != nullptr && s->sessNum == static_cast<uint32_t>(sessNum)) {
      if (s->termReason == SESS_TERM_NONE) s->termReason = SESS_TERM_COMM_FAILURE;
      break;
    }
  }
  pkReleaseMutex(&smv->mutex);
  TRACE(TR_SESSION, "Session %d killed by communications driver.\n", static_cast<int>(sessNum));
}

void sm::impl::smQuerySessionAddress(const CommMethodVector* vector, char* address, char* extra) {
  if (address != nullptr) address[0] = '\0';
  if (extra != nullptr) extra[0] = '\0';
  if (vector == nullptr || address == nullptr || extra == nullptr) return;
  if (vector->QueryAddress != nullptr) vector->QueryAddress(vector->handle, address, extra);
}

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

namespace sm {

void SetLastSessNumForTest(uint32_t number) {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  smv->lastSessNum = number;
  pkReleaseMutex(&smv->mutex);
}

std::vector<ListedSession> ListSessions() {
  std::vector<ListedSession> list;
  SmAnchor* smv = Smv();
  if (smv == nullptr) return list;
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessCount; ++i) {
    const SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr) continue;
    list.push_back({s->sessNum, s->index, s->sessType, s->clientKind, s->state, s->termReason});
  }
  pkReleaseMutex(&smv->mutex);
  return list;
}

int ResetForTest() {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return 0;
  if (smv->sessCount != 0) return -1;
  HaltMonitor(smv);
  pkSetAnchor(ANCHOR_SESSION, nullptr);
  FreeAnchor(smv);
  return 0;
}

}  // namespace sm

// ---------------------------------------------------------------------------
// Connections that have not signed on
// ---------------------------------------------------------------------------

namespace {
std::atomic<SmSignOnCountedRtn> gSignOnCounted{nullptr};
std::atomic<SmPeerSilentRtn> gPeerSilent{nullptr};
}  // namespace

void smSetSignOnCountedRtn(SmSignOnCountedRtn rtn) { gSignOnCounted.store(rtn); }
void smSetPeerSilentRtn(SmPeerSilentRtn rtn) { gPeerSilent.store(rtn); }

void sm::BeginSignOn(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  if (s->signOnPending == 0) {
    s->signOnPending = 1;
    smv->pendingSignOns++;
    if (SmSignOnCountedRtn counted = gSignOnCounted.load()) counted(s->comm.handle, s->comm.Begin);
  }
  pkReleaseMutex(&smv->mutex);
}

void smCountPendingSignOns(const char* address, SmMethodCountRtn methodCount, void* argument, int* all,
                           int* fromAddress) {
  int total = 0;
  int from = 0;
  SmAnchor* smv = Smv();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  if (smv != nullptr) {
    total = smv->pendingSignOns;
    if (address != nullptr && address[0] != '\0')
      for (int32_t i = 0; i < smv->sessCount; ++i) {
        const SessionDescriptor* s = smv->sessTable[i];
        if (s != nullptr && s->signOnPending != 0 && std::strncmp(s->address, address, sizeof(s->address)) == 0)
          ++from;
      }
  }
  if (methodCount != nullptr) methodCount(argument, &total, &from);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  *all = total;
  *fromAddress = from;
}

namespace {

// How long a session not signed on has waited on its peer: its wait so
// far when it waits for a receive, else 0 (the program is working for it).
// A wait whose peer's bytes are already there, or were taken just now by a
// thread that has not marked its wait ended yet, is the program's own
// delay (a busy or stopped program), not the peer's (smSetPeerSilentRtn).
int64_t StalledMs(const SessionDescriptor* s, int64_t now) {
  if (s->state != SESS_STATE_RECV_WAIT && s->state != SESS_STATE_IDLE_WAIT) return 0;
  int64_t waited = now - s->waitStart;
  if (SmPeerSilentRtn silent = gPeerSilent.load()) {
    int64_t quiet = silent(s->comm.handle, s->comm.Begin, now);
    if (quiet >= 0 && quiet < waited) waited = quiet;
  }
  return waited;
}

// Closes a connection not signed on to make room (the mutex held): 489 at
// its end when `report` is set, naming how long it had been open.
void CloseForRoom(SessionDescriptor* s, int report) {
  s->termReason = SESS_TERM_COMM_TIMEOUT;
  s->signOnTimedOut = report != 0 ? 1 : 0;
  PkTime started = s->sessStart;
  PkTime nowTime;
  pkGetTime(&nowTime);
  int64_t age = static_cast<int64_t>(pkSubTime(&nowTime, &started)) / 1000;
  s->signOnBoundSeconds = static_cast<int32_t>(age > 0 ? age : 1);
  AbortCommSess(s);
}

}  // namespace

int smEndStalledSignOn(const char* address, int64_t stalledMs, int report) {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return 0;
  bool any = address == nullptr || address[0] == '\0';
  pkAcquireMutex(&smv->mutex);
  int64_t now = pkMonotonicMs();
  SessionDescriptor* longest = nullptr;
  int64_t longestMs = stalledMs;
  for (int32_t i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->signOnPending == 0 || s->termReason != SESS_TERM_NONE || s->comm.handle == nullptr)
      continue;
    if (!any && std::strncmp(s->address, address, sizeof(s->address)) != 0) continue;
    int64_t waited = StalledMs(s, now);
    if (waited >= longestMs) {
      longest = s;
      longestMs = waited;
    }
  }
  int closed = 0;
  if (longest != nullptr) {
    TRACE(TR_SESSION, "Closing session %d: it waited %lld ms on its sign-on when room was needed.\n",
          static_cast<int>(longest->sessNum), static_cast<long long>(longestMs));
    CloseForRoom(longest, report);
    closed = 1;
  }
  pkReleaseMutex(&smv->mutex);
  return closed;
}

int smEndOldSignOn(const char* address, int64_t minAgeMs, int suspectOnly, int report) {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return 0;
  bool any = address == nullptr || address[0] == '\0';
  pkAcquireMutex(&smv->mutex);
  int64_t now = pkMonotonicMs();
  PkTime nowTime;
  pkGetTime(&nowTime);
  SessionDescriptor* oldest = nullptr;
  int64_t oldestMs = minAgeMs;
  for (int32_t i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->signOnPending == 0 || s->termReason != SESS_TERM_NONE || s->comm.handle == nullptr)
      continue;
    if (!any && std::strncmp(s->address, address, sizeof(s->address)) != 0) continue;
    // Only one that waits on its peer now: the program may be working for
    // the others, or their bytes wait for it.
    if (StalledMs(s, now) <= 0) continue;
    PkTime started = s->sessStart;
    int64_t age = static_cast<int64_t>(pkSubTime(&nowTime, &started));
    if (age < oldestMs) continue;
    if (suspectOnly && smSignOnSuspect(s->address) == 0) continue;
    oldest = s;
    oldestMs = age;
  }
  int closed = 0;
  if (oldest != nullptr) {
    TRACE(TR_SESSION, "Closing session %d: %lld ms old without a sign-on when room was needed.\n",
          static_cast<int>(oldest->sessNum), static_cast<long long>(oldestMs));
    CloseForRoom(oldest, report);
    closed = 1;
  }
  pkReleaseMutex(&smv->mutex);
  return closed;
}

// ---------------------------------------------------------------------------
// Addresses whose connections end without signing on
// ---------------------------------------------------------------------------

namespace {

struct UnsignedEnds {
  double level = 0;       // as of atMs
  int64_t atMs = 0;
  double share = SM_SUSPECT_CONNECTIONS_PER_SECOND;  // connections it may still open, as of shareAtMs
  int64_t shareAtMs = 0;
  bool refusalReported = false;
};

// Under gUnsignedMutex, which is taken after the session manager's mutex
// where both are held. Addresses whose level has leaked away are dropped.
std::mutex gUnsignedMutex;
std::map<std::string, UnsignedEnds> gUnsignedEnds;
constexpr size_t kUnsignedAddressesKept = 4096;
// The level stops rising here, so that an address is forgiven within
// seconds of its last such connection.
constexpr double kUnsignedLevelCap = 2.0 * SM_SUSPECT_UNSIGNED;

void Leak(UnsignedEnds& e, int64_t now) {
  if (now <= e.atMs) return;
  e.level -= static_cast<double>(now - e.atMs) * SM_UNSIGNED_LEAK_PER_SECOND / 1000.0;
  if (e.level < 0) e.level = 0;
  e.atMs = now;
}

void DropForgotten(int64_t now) {
  for (auto at = gUnsignedEnds.begin(); at != gUnsignedEnds.end();) {
    Leak(at->second, now);
    at = at->second.level <= 0 ? gUnsignedEnds.erase(at) : std::next(at);
  }
  // Past the bound even with every level above zero: the oldest names go.
  while (gUnsignedEnds.size() > kUnsignedAddressesKept) gUnsignedEnds.erase(gUnsignedEnds.begin());
}

}  // namespace

void smCountUnsignedEnd(const char* address) {
  if (address == nullptr || address[0] == '\0') return;
  std::lock_guard<std::mutex> hold(gUnsignedMutex);
  int64_t now = pkMonotonicMs();
  if (gUnsignedEnds.size() >= kUnsignedAddressesKept && gUnsignedEnds.find(address) == gUnsignedEnds.end())
    DropForgotten(now);
  UnsignedEnds& e = gUnsignedEnds[address];
  Leak(e, now);
  if (e.atMs == 0) e.atMs = now;
  e.level += 1;
  if (e.level > kUnsignedLevelCap) e.level = kUnsignedLevelCap;
}

int smSignOnSuspect(const char* address) {
  if (address == nullptr || address[0] == '\0') return 0;
  std::lock_guard<std::mutex> hold(gUnsignedMutex);
  auto at = gUnsignedEnds.find(address);
  if (at == gUnsignedEnds.end()) return 0;
  UnsignedEnds& e = at->second;
  Leak(e, pkMonotonicMs());
  if (e.level >= SM_SUSPECT_UNSIGNED) return 1;
  e.refusalReported = false;
  if (e.level <= 0) gUnsignedEnds.erase(at);
  return 0;
}

int smTakeSuspectConnection(const char* address, int* firstRefusal) {
  if (firstRefusal != nullptr) *firstRefusal = 0;
  if (address == nullptr || address[0] == '\0') return 1;
  std::lock_guard<std::mutex> hold(gUnsignedMutex);
  int64_t now = pkMonotonicMs();
  UnsignedEnds& e = gUnsignedEnds[address];
  if (e.atMs == 0) e.atMs = now;
  if (now > e.shareAtMs) {
    e.share += static_cast<double>(now - e.shareAtMs) * SM_SUSPECT_CONNECTIONS_PER_SECOND / 1000.0;
    if (e.share > SM_SUSPECT_CONNECTIONS_PER_SECOND) e.share = SM_SUSPECT_CONNECTIONS_PER_SECOND;
    e.shareAtMs = now;
  }
  if (e.share >= 1) {
    e.share -= 1;
    return 1;
  }
  if (firstRefusal != nullptr && !e.refusalReported) *firstRefusal = 1;
  e.refusalReported = true;
  return 0;
}

void sm::impl::smSignOnDone(SessionDescriptor* s) { sm::EndSignOn(s); }

void sm::EndSignOn(SessionDescriptor* s) {
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  if (s->signOnPending != 0) {
    s->signOnPending = 0;
    if (smv->pendingSignOns > 0) smv->pendingSignOns--;
  }
  pkReleaseMutex(&smv->mutex);
}

