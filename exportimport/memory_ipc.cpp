// The in-memory connection ("Memory IPC") between an import and its own
// administrative session: one shared record holding two 64 KB buffers, one
// per direction, guarded by one mutex, and the session thread that runs the
// ordinary session entry over this method's callbacks.
//
// The record lives until both sides have let go and no call is inside it,
// so a side woken by a close, or a third thread that closes the connection,
// never touches freed memory. A transfer on a connection that is no longer
// open fails with -1; it does not let go, so each side lets go exactly once:
// the import side by xiAbort on its own thread, the session side when its
// session has ended (see ex.h).
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/sm.h"

namespace {

constexpr char kMasterEye[5] = {'X', 'I', 'M', 'R', '\0'};
constexpr char kEndpointEye[5] = {'X', 'I', 'S', 'R', '\0'};
constexpr int kOwnerNameSize = 64 + 1;

enum Side { kImportSide = 0, kSessionSide = 1 };

struct XiMaster;

// One side's view of the connection.
struct XiEndpoint {
  char eye[5];
  XiMaster* master;
  int side;
  unsigned char* outBuffer;
  int32_t* outCount;
  ConditionHandle* outData;
  ConditionHandle* outSpace;
  unsigned char* inBuffer;
  int32_t* inCount;
  ConditionHandle* inData;
  ConditionHandle* inSpace;
};

struct XiMaster {
  char eye[5];
  MutexHandle mutex;
  int32_t sessionNumber;
  char ownerName[kOwnerNameSize];
  pthread_t importThread;
  int importThreadId;  // the kernel's id of the thread that opened the connection
  int sessionThread;
  int32_t state;
  int32_t letGo[2];  // per side: it has let go for good
  int32_t inside;    // calls under way on the record
  unsigned char bufferA[XI_IPC_BUFFER_SIZE];  // import side to session side
  int32_t countA;
  ConditionHandle dataA, spaceA;
  unsigned char bufferB[XI_IPC_BUFFER_SIZE];  // session side to import side
  int32_t countB;
  ConditionHandle dataB, spaceB;
  XiEndpoint importEnd;
  XiEndpoint sessionEnd;
};

XiEndpoint* Endpoint(void* handle) {
  auto* e = static_cast<XiEndpoint*>(handle);
  if (e == nullptr || std::memcmp(e->eye, kEndpointEye, sizeof(kEndpointEye)) != 0) return nullptr;
  if (e->master == nullptr || std::memcmp(e->master->eye, kMasterEye, sizeof(kMasterEye)) != 0) return nullptr;
  return e;
}

void Wire(XiEndpoint* e, XiMaster* m, int side) {
  std::memcpy(e->eye, kEndpointEye, sizeof(kEndpointEye));
  e->master = m;
  e->side = side;
  bool import = side == kImportSide;
  e->outBuffer = import ? m->bufferA : m->bufferB;
  e->outCount = import ? &m->countA : &m->countB;
  e->outData = import ? &m->dataA : &m->dataB;
  e->outSpace = import ? &m->spaceA : &m->spaceB;
  e->inBuffer = import ? m->bufferB : m->bufferA;
  e->inCount = import ? &m->countB : &m->countA;
  e->inData = import ? &m->dataB : &m->dataA;
  e->inSpace = import ? &m->spaceB : &m->spaceA;
}

void WakeAll(XiMaster* m) {
  pkBroadcastCondition(&m->dataA);
  pkBroadcastCondition(&m->spaceA);
  pkBroadcastCondition(&m->dataB);
  pkBroadcastCondition(&m->spaceB);
}

// Checks the endpoint and its master record and frees the master record.
void DeleteSession(XiEndpoint* e) {
  if (e == nullptr || std::memcmp(e->eye, kEndpointEye, sizeof(kEndpointEye)) != 0) {
    OUT_DIAG("Invalid session descriptor.~");
    return;
  }
  XiMaster* m = e->master;
  if (m == nullptr || std::memcmp(m->eye, kMasterEye, sizeof(kMasterEye)) != 0) {
    OUT_DIAG("Invalid master pointer in session descriptor.~");
    return;
  }
  pkDestroyMutex(&m->mutex);
  pkDestroyCondition(&m->dataA);
  pkDestroyCondition(&m->spaceA);
  pkDestroyCondition(&m->dataB);
  pkDestroyCondition(&m->spaceB);
  m->eye[0] = '\0';
  m->importEnd.eye[0] = '\0';
  m->sessionEnd.eye[0] = '\0';
  TRACE(TR_XI, "Free xiMaster record at %p\n", static_cast<void*>(m));
  PK_FREE(m);
}

// Enters a call on the record: the mutex is held on return.
void Enter(XiMaster* m) {
  pkAcquireMutex(&m->mutex);
  m->inside++;
}

// Leaves a call; the last one out after both sides have let go frees the
// record.
void Leave(XiEndpoint* e) {
  XiMaster* m = e->master;
  m->inside--;
  bool free = m->letGo[kImportSide] && m->letGo[kSessionSide] && m->inside == 0;
  pkReleaseMutex(&m->mutex);
  if (free) DeleteSession(e);
}

// The result of a transfer on a connection that is not open.
int NotOpen(XiMaster* m) {
  if (m->state != XI_IPC_CLOSED && m->state != XI_IPC_ABORTED)
    OUT_DIAG("Unknown IPC communication state %d.~", static_cast<int>(m->state));
  return -1;
}

// One side lets go for good (under the mutex, inside a call).
void LetGo(XiEndpoint* e) {
  XiMaster* m = e->master;
  if (m->letGo[e->side]) return;
  m->letGo[e->side] = 1;
  if (m->state == XI_IPC_OPEN || m->state == XI_IPC_CLOSED) m->state = XI_IPC_ABORTED;
  WakeAll(m);
}

}  // namespace

void* xiInitSession(const char* ownerName) { return xiInitSessionWith(ownerName, XiSessionThread); }

void* xiInitSessionWith(const char* ownerName, PkThreadEntry entry) {
  auto* m = static_cast<XiMaster*>(PK_ALLOC(sizeof(XiMaster)));
  if (m == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "xiMasterSessionRec", static_cast<int>(sizeof(XiMaster)));
    return nullptr;
  }
  TRACE(TR_XI, "Allocate xiMaster record at %p\n", static_cast<void*>(m));
  std::memset(static_cast<void*>(m), 0, sizeof(XiMaster));
  std::memcpy(m->eye, kMasterEye, sizeof(kMasterEye));
  pkCreateMutex(&m->mutex);
  m->state = XI_IPC_OPEN;
  std::snprintf(m->ownerName, sizeof(m->ownerName), "%s", ownerName != nullptr ? ownerName : "");
  pkCreateCondition(&m->dataA);
  pkCreateCondition(&m->spaceA);
  pkCreateCondition(&m->dataB);
  pkCreateCondition(&m->spaceB);
  Wire(&m->importEnd, m, kImportSide);
  Wire(&m->sessionEnd, m, kSessionSide);
  m->importThread = pthread_self();
  m->importThreadId = pkGetThreadId();

  // The session thread may begin before this thread goes on: the fields it
  // reads are all set.
  int thread = -1;
  if (pkBeginNamedThread(entry, &m->sessionEnd, nullptr, &thread, "XiSessionThread") != 0) {
    outMsgf(675);
    m->letGo[kSessionSide] = 1;
    m->letGo[kImportSide] = 1;
    DeleteSession(&m->importEnd);
    return nullptr;
  }
  pkAcquireMutex(&m->mutex);
  m->sessionThread = thread;
  pkReleaseMutex(&m->mutex);
  pkDetachThread(thread);
  return &m->importEnd;
}

int xiBegin(void* handle, int32_t sessionNumber) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr) return -1;
  Enter(e->master);
  e->master->sessionNumber = sessionNumber;
  Leave(e);
  return 0;
}

int xiSend(void* handle, const void* data, int32_t length) {
  if (length == 0) return 0;
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr || length < 0 || data == nullptr) return -1;
  XiMaster* m = e->master;
  const auto* bytes = static_cast<const unsigned char*>(data);
  int32_t placed = 0;
  int rc = 0;
  Enter(m);
  while (placed < length) {
    while (*e->outCount == XI_IPC_BUFFER_SIZE && m->state == XI_IPC_OPEN) {
      pkSignalCondition(e->outData);
      pkWaitCondition(e->outSpace, &m->mutex);
    }
    if (m->state != XI_IPC_OPEN) {
      rc = NotOpen(m);
      break;
    }
    int32_t room = XI_IPC_BUFFER_SIZE - *e->outCount;
    int32_t n = length - placed < room ? length - placed : room;
    std::memcpy(e->outBuffer + *e->outCount, bytes + placed, static_cast<size_t>(n));
    *e->outCount += n;
    placed += n;
    pkSignalCondition(e->outData);
  }
  Leave(e);
  return rc;
}

int xiRecv(void* handle, void* buffer, int32_t length) {
  if (length == 0) return 0;
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr || length < 0 || buffer == nullptr) return -1;
  XiMaster* m = e->master;
  auto* out = static_cast<unsigned char*>(buffer);
  int32_t delivered = 0;
  int rc = 0;
  Enter(m);
  while (delivered < length) {
    while (*e->inCount == 0 && m->state == XI_IPC_OPEN) pkWaitCondition(e->inData, &m->mutex);
    // Bytes the other side sent before it let go are still delivered; a
    // close by a third party ends the transfer at once.
    if (m->state != XI_IPC_OPEN && !(m->state == XI_IPC_ABORTED && *e->inCount > 0)) {
      rc = NotOpen(m);
      break;
    }
    int32_t n = length - delivered < *e->inCount ? length - delivered : *e->inCount;
    std::memcpy(out + delivered, e->inBuffer, static_cast<size_t>(n));
    std::memmove(e->inBuffer, e->inBuffer + n, static_cast<size_t>(*e->inCount - n));
    *e->inCount -= n;
    delivered += n;
    if (*e->inCount == 0) pkSignalCondition(e->inSpace);
  }
  Leave(e);
  return rc;
}

int xiFlush(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr) return -1;
  Enter(e->master);
  if (*e->outCount != 0) pkSignalCondition(e->outData);
  Leave(e);
  return 0;
}

void xiAbort(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr) return;
  XiMaster* m = e->master;
  Enter(m);
  if (e->side == kImportSide && pthread_equal(pthread_self(), m->importThread)) {
    LetGo(e);
  } else if (e->side == kImportSide) {
    // A third party: the connection closes; the sides let go later.
    TRACE(TR_XI, "Third party aborting export: \n");
    TRACE(TR_XI, "  xiThreadId = %x, serverThreadId = %x, abortId = %x.\n", 0u,
          static_cast<unsigned>(m->sessionThread), static_cast<unsigned>(pkGetThreadId()));
    if (m->state == XI_IPC_OPEN) m->state = XI_IPC_CLOSED;
    WakeAll(m);
  } else {
    // The session layer gives up the connection (on any thread): from now on
    // both sides' transfers fail; the session thread lets go at its end.
    if (m->state == XI_IPC_OPEN || m->state == XI_IPC_CLOSED) m->state = XI_IPC_ABORTED;
    WakeAll(m);
  }
  Leave(e);
}

const char* xiQryMethod(void*) { return "Memory IPC"; }

int xiAuthenticate(void* handle, const char* name) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr || name == nullptr) return 0;
  Enter(e->master);
  int ok = e->master->ownerName[0] != '\0' && std::strcmp(e->master->ownerName, name) == 0 ? 1 : 0;
  Leave(e);
  return ok;
}

int XiSessionThread(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr) return 3;
  int rc = smExecuteSession(e, xiBegin, xiSend, xiRecv, xiFlush, xiAbort, xiQryMethod, nullptr, xiAuthenticate);
  xiEndSessionSide(e);
  return rc;
}

void xiEndSessionSide(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr || e->side != kSessionSide) return;
  Enter(e->master);
  LetGo(e);
  Leave(e);
}

int xiConnectionState(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr) return -1;
  Enter(e->master);
  int state = e->master->state;
  Leave(e);
  return state;
}

int xiPeerThreadId(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr || e->side != kSessionSide) return -1;
  Enter(e->master);
  int thread = e->master->importThreadId;
  Leave(e);
  return thread;
}

int xiCallsUnderWay(void* handle) {
  XiEndpoint* e = Endpoint(handle);
  if (e == nullptr) return -1;
  pkAcquireMutex(&e->master->mutex);
  int inside = e->master->inside;
  pkReleaseMutex(&e->master->mutex);
  return inside;
}
