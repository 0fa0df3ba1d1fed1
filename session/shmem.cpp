// The shared-memory communication method. A client on the same machine
// connects once to SHMPORT; over that socket the handshake agrees on a buffer
// size B, the System V segment and four message-queue keys. Afterwards the
// verb bytes move through buffers of the client's block in the segment, and
// 16-byte buffer descriptors move through the queues. Every descriptor that
// comes from the client is checked before the method touches the segment.
// The common part of the methods is session/comm_methods.cpp; internals are
// in session/shmem_int.h. See session/README.md ("Shared-memory method").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "session/comm_int.h"
#include "session/shmem_int.h"
#include "contract/sm.h"

namespace {

constexpr uint32_t kBlockMagic = 0x1F3D5B79;
constexpr int kListenBacklog = 16;
constexpr int kEbadfRetries = 2;     // accept retried after the first two EBADF
constexpr int kListenerRebuilds = 2; // then the listener is rebuilt at most twice
constexpr int kHaltWaitMs = 10000;   // real milliseconds HALT waits for the threads

// Queue indexes of a session block: each pool has a full and an empty queue.
enum QueueIndex {
  Q_SERVER_FULL = 0,   // key "S": buffers the server filled for the client
  Q_SERVER_EMPTY = 1,  // key "s": buffers the client gave back
  Q_CLIENT_FULL = 2,   // key "C": buffers the client filled for the server
  Q_CLIENT_EMPTY = 3,  // key "c": buffers the server gave back
};

// The session block: everything a connection needs in the segment and on the
// queues. Owned by the connection's session thread.
struct SessionBlock {
  uint32_t magic;                 // kBlockMagic while valid
  std::atomic<int32_t> error;     // set by any queue failure or by an abort
  std::atomic<int32_t> queuesRemoved;
  std::atomic<int32_t> lastErrno; // of the failure that set `error`
  int32_t sendPosition;           // next byte to write into the held send buffer
  int32_t recvPosition;           // next byte to read from the held receive buffer
  int32_t sendHeld;
  int32_t recvHeld;
  unsigned char* segmentBase;
  shm::BufferDescriptor sendDesc;
  shm::BufferDescriptor recvDesc;
  int keyFd;
  char keyPath[PATH_MAX];
  key_t keys[4];
  int queues[4];                  // QueueIndex order; -1 when not created
  int segmentId;
  int socket;
  int32_t bufferSize;             // B
  int32_t buffersPerPool;
  void* blockToken;               // the block's address in the segment
  int32_t blockOffset;            // and its offset from the segment base
};

// One connection, owned by its session thread.
struct ShmConnection {
  int32_t sessionNumber;
  int socket;
  int thread;
  sockaddr_in peer;
  sockaddr_in peerCopy;
  std::atomic<int> terminated;
  std::atomic<int> cancelled;
  std::atomic<int> ready;         // the handshake completed: block and queues live
  int lockCreated;
  SessionBlock* block;
  ShmConnection* previous;        // session list links (under the list mutex)
  ShmConnection* next;
  int listed;
};

// ---------------------------------------------------------------------------
// Segment and its block lists
// ---------------------------------------------------------------------------

struct BlockRecord {
  BlockRecord* next;
  unsigned char* address;
  size_t size;
};

std::once_flag gShmLockOnce;
MutexHandle gShmLock = nullptr;       // ShmLock: the two block lists
int gShmId = -1;                      // shmId
unsigned char* gShmPtr = nullptr;     // shmPtr
size_t gSegmentSize = 0;
BlockRecord* gFreeQHead = nullptr;    // FreeQHead: in address order
BlockRecord* gInUseQHead = nullptr;   // InUseQHead

void CreateShmLock() {
  std::call_once(gShmLockOnce, [] { pkCreateMutex(&gShmLock); });
}

void FreeList(BlockRecord** head) {
  while (*head != nullptr) {
    BlockRecord* next = (*head)->next;
    PK_FREE(*head);
    *head = next;
  }
}

// Detaches the segment (removed already at creation) and empties the lists.
void DropSegment() {
  CreateShmLock();
  pkAcquireMutex(&gShmLock);
  // The segment was marked for removal when it was made: the detach ends it.
  if (gShmPtr != nullptr) shmdt(gShmPtr);
  gShmPtr = nullptr;
  gShmId = -1;
  gSegmentSize = 0;
  FreeList(&gFreeQHead);
  FreeList(&gInUseQHead);
  pkReleaseMutex(&gShmLock);
}

// ---------------------------------------------------------------------------
// Acceptor and session list state
// ---------------------------------------------------------------------------

std::once_flag gStateOnce;
MutexHandle gStateMutex = nullptr;          // acceptor state
ConditionHandle gStateCondition = nullptr;
MutexHandle gTidListMutex = nullptr;        // tidListMutex
ShmConnection* gTidListHead = nullptr;      // tidListHead

std::atomic<int> gShmHalting{0};            // shmHalting
std::atomic<int> gAcceptorRunning{0};
std::atomic<int> gListenPort{0};
int gShmMasterSock = -1;                    // shmMasterSock (under gStateMutex)
std::atomic<int> gLiveSessions{0};
std::atomic<uint32_t> gListenAddress{htonl(INADDR_ANY)};
std::atomic<int> gAnyPortAllowed{0};
std::atomic<comm::SessionEntry> gSessionEntry{nullptr};

void CreateState() {
  std::call_once(gStateOnce, [] {
    pkCreateMutex(&gStateMutex);
    pkCreateCondition(&gStateCondition);
    pkCreateMutex(&gTidListMutex);
  });
}

// addTidToList: the new connection goes to the head.
void AddTidToList(ShmConnection* c) {
  pkAcquireMutex(&gTidListMutex);
  c->previous = nullptr;
  c->next = gTidListHead;
  if (gTidListHead != nullptr) gTidListHead->previous = c;
  gTidListHead = c;
  c->listed = 1;
  pkReleaseMutex(&gTidListMutex);
}

// removeTidFromList: nothing when HALT unlisted the connection already. A
// listed connection and its block stay valid while the list's mutex is held,
// so every teardown unlists the connection before it frees or closes anything.
void RemoveTidFromList(ShmConnection* c) {
  pkAcquireMutex(&gTidListMutex);
  if (c->listed != 0) {
    if (c->previous != nullptr) c->previous->next = c->next;
    else gTidListHead = c->next;
    if (c->next != nullptr) c->next->previous = c->previous;
    c->listed = 0;
  }
  pkReleaseMutex(&gTidListMutex);
}

// ---------------------------------------------------------------------------
// Socket helpers of the handshake (integers of 4 bytes in the machine's own
// byte order)
// ---------------------------------------------------------------------------

bool WriteInt(int socket, int32_t value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  size_t done = 0;
  while (done < sizeof(value)) {
    ssize_t n = send(socket, p + done, sizeof(value) - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The bytes read (4 when the integer is complete).
int ReadInt(int socket, int32_t* value) {
  auto* p = reinterpret_cast<unsigned char*>(value);
  size_t done = 0;
  while (done < sizeof(*value)) {
    ssize_t n = recv(socket, p + done, sizeof(*value) - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

// ---------------------------------------------------------------------------
// Queue helpers
// ---------------------------------------------------------------------------

bool BlockUsable(const SessionBlock* b) { return b != nullptr && b->magic == kBlockMagic && b->error.load() == 0; }

void SetError(SessionBlock* b, int error) {
  if (b->error.exchange(1) == 0) b->lastErrno.store(error);
}

// The offset where buffer `index` of a direction's pool lies.
int32_t BufferOffset(const SessionBlock* b, bool clientToServer, int32_t index) {
  return b->blockOffset + (clientToServer ? 2 * b->bufferSize : 0) + index * b->bufferSize;
}

// A descriptor taken from a queue that the client writes: its index, offset
// and size must be those of one of the pool's buffers, and its used length
// must lie within the buffer. Anything else ends the connection.
bool DescriptorValid(SessionBlock* b, const shm::BufferDescriptor& d, bool clientToServer, bool checkUsed) {
  bool valid = (d.index == 0 || d.index == 1) && d.offset == BufferOffset(b, clientToServer, d.index) &&
               d.size == b->bufferSize && (!checkUsed || (d.used >= 0 && d.used <= b->bufferSize));
  if (!valid) {
    OUT_DIAG("Shared Memory Protocol received an invalid buffer descriptor (index %d, offset %d, size %d, "
             "used %d) on socket %d; the connection is ended.~",
             static_cast<int>(d.index), static_cast<int>(d.offset), static_cast<int>(d.size),
             static_cast<int>(d.used), b->socket);
    SetError(b, EPROTO);
  }
  return valid;
}

// msgsnd, retried while interrupted by a signal and the block stays usable.
bool PutDescriptor(SessionBlock* b, int queue, const shm::BufferDescriptor& d) {
  shm::QueueMessage m{shm::DESCRIPTOR_TYPE, d};
  for (;;) {
    if (msgsnd(b->queues[queue], &m, sizeof(m.descriptor), 0) == 0) return true;
    int error = errno;
    if (error == EINTR && BlockUsable(b)) continue;
    SetError(b, error);
    return false;
  }
}

// msgrcv of type 1 with truncation allowed, retried likewise.
bool TakeDescriptor(SessionBlock* b, int queue, shm::BufferDescriptor* d) {
  shm::QueueMessage m{};
  for (;;) {
    ssize_t n = msgrcv(b->queues[queue], &m, sizeof(m.descriptor), shm::DESCRIPTOR_TYPE, MSG_NOERROR);
    if (n >= 0) {
      if (static_cast<size_t>(n) < sizeof(m.descriptor)) {
        // A short message cannot be a descriptor of this protocol.
        std::memset(reinterpret_cast<char*>(&m.descriptor) + n, 0xFF, sizeof(m.descriptor) - static_cast<size_t>(n));
      }
      *d = m.descriptor;
      return true;
    }
    int error = errno;
    if (error == EINTR && BlockUsable(b)) continue;
    SetError(b, error);
    return false;
  }
}

bool GetEmptyBuffer(SessionBlock* b) {  // get_empty_buffer: server-to-client pool
  shm::BufferDescriptor d{};
  if (!TakeDescriptor(b, Q_SERVER_EMPTY, &d)) return false;
  if (!DescriptorValid(b, d, false, false)) return false;
  d.used = 0;
  b->sendDesc = d;
  b->sendPosition = 0;
  b->sendHeld = 1;
  return true;
}

bool PutFullBuffer(SessionBlock* b) {  // put_full_buffer
  b->sendDesc.used = b->sendPosition;
  b->sendHeld = 0;
  return PutDescriptor(b, Q_SERVER_FULL, b->sendDesc);
}

bool GetFullBuffer(SessionBlock* b) {  // get_full_buffer: client-to-server pool
  shm::BufferDescriptor d{};
  if (!TakeDescriptor(b, Q_CLIENT_FULL, &d)) return false;
  if (!DescriptorValid(b, d, true, true)) return false;
  b->recvDesc = d;
  b->recvPosition = 0;
  b->recvHeld = 1;
  return true;
}

bool PutEmptyBuffer(SessionBlock* b) {  // put_empty_buffer
  b->recvDesc.used = 0;
  b->recvHeld = 0;
  return PutDescriptor(b, Q_CLIENT_EMPTY, b->recvDesc);
}

// ---------------------------------------------------------------------------
// Buffer layer
// ---------------------------------------------------------------------------

int ShmFlushBlock(SessionBlock* b) {  // shm_flush
  if (!BlockUsable(b)) return -1;
  if (b->sendHeld != 0 && b->sendPosition > 0 && !PutFullBuffer(b)) return -1;
  return 0;
}

int ShmSendBlock(SessionBlock* b, const unsigned char* bytes, int32_t length) {  // shm_send
  if (!BlockUsable(b)) return -1;
  const int32_t size = b->bufferSize;
  while (length > 0) {
    if (b->sendHeld == 0) {
      if (!GetEmptyBuffer(b)) return -1;
    } else if (length >= size && b->sendPosition > 0) {
      // A whole buffer's worth follows: what is held goes first.
      if (!PutFullBuffer(b)) return -1;
      continue;
    }
    int32_t room = size - b->sendPosition;
    int32_t n = length < room ? length : room;
    std::memcpy(b->segmentBase + b->sendDesc.offset + b->sendPosition, bytes, static_cast<size_t>(n));
    b->sendPosition += n;
    bytes += n;
    length -= n;
    if (b->sendPosition == size && !PutFullBuffer(b)) return -1;
  }
  return 0;
}

int ShmRecvBlock(SessionBlock* b, unsigned char* buffer, int32_t length) {  // shm_recv
  if (ShmFlushBlock(b) != 0) return -1;
  int32_t wanted = length;
  while (length > 0) {
    if (b->recvHeld == 0 && !GetFullBuffer(b)) {
      if (b->lastErrno != EPROTO) TRACE(TR_SHMEM, "Error getting full buffer\n");
      return -1;
    }
    int32_t available = b->recvDesc.used - b->recvPosition;
    int32_t n = length < available ? length : available;
    if (n > 0) {
      std::memcpy(buffer, b->segmentBase + b->recvDesc.offset + b->recvPosition, static_cast<size_t>(n));
      b->recvPosition += n;
      buffer += n;
      length -= n;
    }
    if (b->recvPosition >= b->recvDesc.used && !PutEmptyBuffer(b)) return -1;
  }
  return wanted;
}

// ---------------------------------------------------------------------------
// Keys and queues
// ---------------------------------------------------------------------------

char gKeyDirectory[PATH_MAX] = "";
std::atomic<int> gKeyDirectorySet{0};
std::mutex gKeyDirectoryMutex;

// The key file lives in the server directory, under a name that carries the
// creating thread's system id: "<directory>orva.shm.<tid>".
void KeyFilePath(char* path, size_t size) {
  char directory[PATH_MAX] = "";
  {
    std::lock_guard<std::mutex> guard(gKeyDirectoryMutex);
    if (gKeyDirectorySet.load() != 0) std::snprintf(directory, sizeof(directory), "%s", gKeyDirectory);
  }
  if (directory[0] == '\0') {
    char server[PATH_MAX + 2] = "";
    pkGetDirVar(server);
    std::snprintf(directory, sizeof(directory), "%s", server);
  }
  std::snprintf(path, size, "%s%s.%d", directory, "orva.shm", static_cast<int>(gettid()));
}

void DeleteMsgkeyFile(SessionBlock* b) {  // delete_msgkey_file
  if (b->keyFd >= 0) close(b->keyFd);
  b->keyFd = -1;
  if (b->keyPath[0] != '\0') unlink(b->keyPath);
  b->keyPath[0] = '\0';
}

// generate_msgkeys: a fresh key file, created exclusively and never through a
// symbolic link, readable by the owner only; the four keys from it.
bool GenerateMsgkeys(SessionBlock* b) {
  KeyFilePath(b->keyPath, sizeof(b->keyPath));
  if (unlink(b->keyPath) != 0 && errno != ENOENT) {
    OUT_DIAG("Error generating message keys: the key file %s cannot be replaced (error %d)~", b->keyPath, errno);
    b->keyPath[0] = '\0';
    return false;
  }
  b->keyFd = open(b->keyPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (b->keyFd < 0) {
    OUT_DIAG("Error generating message keys: the key file %s cannot be created (error %d)~", b->keyPath, errno);
    b->keyPath[0] = '\0';
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    b->keys[i] = ftok(b->keyPath, shm::KEY_LETTERS[i]);
    if (b->keys[i] < 0) {
      DeleteMsgkeyFile(b);
      return false;
    }
  }
  return true;
}

// A queue created exclusively with permission 0600; a queue that exists
// already under the key is removed and created again. -1 on failure.
int CreateQueue(key_t key) {
  int id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0 && errno == EEXIST) {
    int old = msgget(key, 0);
    if (old >= 0) msgctl(old, IPC_RMID, nullptr);
    id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
  }
  return id;
}

void RemoveQueue(int* id) {
  if (*id >= 0) msgctl(*id, IPC_RMID, nullptr);
  *id = -1;
}

void DeleteBufferPool(SessionBlock* b, bool clientToServer) {  // delete_buffer_pool
  int first = clientToServer ? Q_CLIENT_FULL : Q_SERVER_FULL;
  RemoveQueue(&b->queues[first]);
  RemoveQueue(&b->queues[first + 1]);
}

// Removes all four queues once; later calls (an abort and then the end of
// the connection) do nothing.
void RemoveAllQueues(SessionBlock* b) {
  if (b->queuesRemoved.exchange(1) != 0) return;
  for (int i = 0; i < 4; ++i)
    if (b->queues[i] >= 0) msgctl(b->queues[i], IPC_RMID, nullptr);
}

// create_buffer_pool: the full and the empty queue of one direction, the
// empty one pre-loaded with the pool's buffers from `offset` on.
bool CreateBufferPool(SessionBlock* b, bool clientToServer, int32_t offset) {
  if (offset < 0 || static_cast<size_t>(offset) > gSegmentSize) {
    pkShowMsg(9999, 'D', 1, "Invalid buffer pool offset: %d (0x%08x)\n", static_cast<int>(offset),
              static_cast<unsigned>(offset));
    pkAbort("SHMPOOL001");
    return false;
  }
  int first = clientToServer ? Q_CLIENT_FULL : Q_SERVER_FULL;
  b->queues[first] = CreateQueue(b->keys[first]);
  b->queues[first + 1] = b->queues[first] >= 0 ? CreateQueue(b->keys[first + 1]) : -1;
  bool ok = b->queues[first] >= 0 && b->queues[first + 1] >= 0;
  for (int i = 0; ok && i < b->buffersPerPool; ++i) {
    shm::BufferDescriptor d{i, offset, b->bufferSize, 0};
    shm::QueueMessage m{shm::DESCRIPTOR_TYPE, d};
    ok = msgsnd(b->queues[first + 1], &m, sizeof(m.descriptor), IPC_NOWAIT) == 0;
    offset += b->bufferSize;
  }
  if (!ok) {
    DeleteBufferPool(b, clientToServer);
    SetError(b, errno);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Handshake and the end of a connection
// ---------------------------------------------------------------------------

// Releases what a failed handshake had made, in the reverse order.
void ReleaseHandshake(SessionBlock* b) {
  DeleteBufferPool(b, true);
  DeleteBufferPool(b, false);
  DeleteMsgkeyFile(b);
  if (b->blockToken != nullptr) shm::FreeShmBlock(b->blockToken);
  b->blockToken = nullptr;
}

// shm_init, the server side of the handshake: true when the connection can
// carry verbs.
bool ShmInitConnection(ShmConnection* c) {
  auto* b = static_cast<SessionBlock*>(PK_ALLOC(sizeof(SessionBlock)));
  if (b == nullptr) {
    OUT_DIAG("shm_init: Error allocating memory~");
    return false;
  }
  new (b) SessionBlock{};
  b->keyFd = -1;
  for (int& q : b->queues) q = -1;
  b->queuesRemoved.store(0);
  c->block = b;

  if (!WriteInt(c->socket, 0)) {
    OUT_DIAG("shm_init: Session Failed...errno from write was %d~", errno);
    return false;
  }
  b->magic = kBlockMagic;
  b->segmentId = gShmId;
  b->socket = c->socket;
  b->buffersPerPool = shm::BUFFERS_PER_POOL;

  int32_t size = 0;
  errno = 0;
  int got = ReadInt(c->socket, &size);
  if (got < 4 || size == shm::REFUSED_BUFFER_SIZE) {
    OUT_DIAG("shm_init: Socket read failure...br, errno were %d, %d~", got, errno);
    return false;
  }
  if (size > shm::MAX_BUFFER_SIZE) {
    OUT_DIAG("shm_init: Socket read failure...buffer size %d is too large.~", static_cast<int>(size));
    return false;
  }
  if (size < shm::MIN_BUFFER_SIZE) {
    // A buffer of no bytes could never carry a verb byte.
    OUT_DIAG("shm_init: Socket read failure...buffer size %d is too small.~", static_cast<int>(size));
    return false;
  }
  b->bufferSize = size;

  int32_t status = 0;
  void* token = nullptr;
  int32_t offset = 0;
  b->segmentBase = static_cast<unsigned char*>(shm::GetShmBlock(static_cast<size_t>(size) * 4, &offset, &token));
  if (b->segmentBase == nullptr) {
    OUT_DIAG("Error obtaining storage for data buffers~");
    status = 1;
  } else {
    b->blockToken = token;
    b->blockOffset = offset;
    if (!GenerateMsgkeys(b)) {
      OUT_DIAG("Error generating keys for messages queues~");
      status = 1;
    } else if (!CreateBufferPool(b, false, offset) || !CreateBufferPool(b, true, offset + 2 * size)) {
      OUT_DIAG("Error creating buffer pools~");
      status = 1;
    }
  }
  if (status != 0) ReleaseHandshake(b);

  bool sent = WriteInt(c->socket, status);
  if (sent && status == 0) {
    sent = WriteInt(c->socket, b->segmentId);
    for (int i = 0; sent && i < 4; ++i) sent = WriteInt(c->socket, static_cast<int32_t>(b->keys[i]));
  }
  if (!sent) {
    OUT_DIAG("shm_init: Session Failed...errno from write was %d~", errno);
    if (status == 0) ReleaseHandshake(b);
    return false;
  }
  if (status != 0) return false;

  int32_t clientStatus = -1;
  if (ReadInt(c->socket, &clientStatus) < 4 || clientStatus != 0) {
    OUT_DIAG("Client could not complete the shared memory initialization~");
    ReleaseHandshake(b);
    return false;
  }
  b->error.store(0);
  return true;
}

void FreeBlockRecord(ShmConnection* c) {
  if (c->block == nullptr) return;
  c->block->magic = 0;
  c->block->~SessionBlock();
  PK_FREE(c->block);
  c->block = nullptr;
}

// shmTerm: once per connection, with the session lock held when there is one.
// The closing handshake comes before the queues go: the last buffer flushed
// at the session's end is still on its queue, and the client answers once it
// has taken what it wants.
void ShmTerm(ShmConnection* c) {
  if (c->terminated.exchange(1) != 0) return;
  SessionBlock* b = c->block;
  if (b->error.load() == 0) {
    int32_t answer = 0;
    if (WriteInt(c->socket, 0)) ReadInt(c->socket, &answer);
  }
  RemoveAllQueues(b);
  RemoveTidFromList(c);
  if (b->blockToken != nullptr) shm::FreeShmBlock(b->blockToken);
  b->blockToken = nullptr;
  DeleteMsgkeyFile(b);
  FreeBlockRecord(c);
  close(c->socket);
  c->socket = -1;
}

// ---------------------------------------------------------------------------
// Session thread
// ---------------------------------------------------------------------------

void DottedAddress(const sockaddr_in& address, char* text, size_t size) {
  if (inet_ntop(AF_INET, &address.sin_addr, text, static_cast<socklen_t>(size)) == nullptr)
    std::snprintf(text, size, "?");
}

void EndSessionThread(ShmConnection* c) {
  if (c->socket >= 0) close(c->socket);
  FreeBlockRecord(c);
  PK_FREE(c);
  gLiveSessions.fetch_sub(1);
}

int SessionThread(void* argument) {
  auto* c = static_cast<ShmConnection*>(argument);
  c->thread = pkGetThreadId();

  linger off{};
  off.l_onoff = 0;
  if (setsockopt(c->socket, SOL_SOCKET, SO_LINGER, &off, sizeof(off)) != 0)
    OUT_DIAG("SessionThread: return code from setsockopt is %d~", errno);
  int on = 1;
  setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  // Listed from the start, so that HALT can also end a handshake under way.
  AddTidToList(c);
  if (!ShmInitConnection(c)) {
    outMsgf(8294);
    RemoveTidFromList(c);
    EndSessionThread(c);
    return 0;
  }
  c->ready.store(1);
  if (gShmHalting.load() != 0) c->block->error.store(1);

  TRACE(TR_SHMEM, "SessionThread: shared-memory session started on socket %d, buffer size %d\n", c->socket,
        static_cast<int>(c->block->bufferSize));
  comm::SessionEntry entry = gSessionEntry.load();
  int result = entry != nullptr
                   ? entry(c, shmBegin, shmSend, shmRecv, shmFlush, shmAbort, shmQryMethod, nullptr, nullptr)
                   : smExecuteSession(c, shmBegin, shmSend, shmRecv, shmFlush, shmAbort, shmQryMethod, nullptr,
                                      nullptr);

  MutexHandle* lock = nullptr;
  if (c->lockCreated != 0) {
    lock = psLockSession(c->sessionNumber);
    if (lock == nullptr) OUT_DIAG("Error locking session number %d~", static_cast<int>(c->sessionNumber));
  }
  if (c->terminated.load() == 0) {
    // A connection that failed or was cancelled has nothing more to send.
    if (result == 0 && c->block->error.load() == 0 && ShmFlushBlock(c->block) != 0)
      outMsgf(8290, static_cast<int>(c->block->lastErrno));
    if (c->terminated.load() == 0) ShmTerm(c);
  }
  psUnlockSession(lock);
  if (c->lockCreated != 0) psDestroySessionLock(c->sessionNumber);
  TRACE(TR_SHMEM, "SessionThread: shared-memory session %d ended with %d\n", static_cast<int>(c->sessionNumber),
        result);
  EndSessionThread(c);
  return 0;
}

void StartSession(int socket, const sockaddr_in& peer) {
  auto* c = static_cast<ShmConnection*>(PK_ALLOC(sizeof(ShmConnection)));
  if (c == nullptr) {
    outMsgf(8288);
    close(socket);
    return;
  }
  new (c) ShmConnection{};
  c->socket = socket;
  c->peer = peer;
  c->peerCopy = peer;
  gLiveSessions.fetch_add(1);
  int number = -1;
  if (pkBeginNamedThread(SessionThread, c, nullptr, &number, "SessionThread") != 0) {
    char client[INET_ADDRSTRLEN];
    DottedAddress(peer, client, sizeof(client));
    outMsgf(8223, client);
    EndSessionThread(c);
    return;
  }
  pkDetachThread(number);
}

// ---------------------------------------------------------------------------
// Acceptor
// ---------------------------------------------------------------------------

int ShmPort() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr ? p->shmPort : 1510;
}

int EndAcceptor(int socket) {
  if (socket >= 0) close(socket);
  pkAcquireMutex(&gStateMutex);
  gShmMasterSock = -1;
  gListenPort.store(0);
  gAcceptorRunning.store(0);
  pkBroadcastCondition(&gStateCondition);
  pkReleaseMutex(&gStateMutex);
  return 0;
}

// Steps 1 and 2: the listening socket, or -1 after its message.
int OpenListener() {
  int master = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (master < 0) {
    outMsgf(8287, errno);
    return -1;
  }
  int on = 1;
  setsockopt(master, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int port = ShmPort();
  int error = 0;
  if (port < 0 || port > 65535 || (port == 0 && gAnyPortAllowed.load() == 0)) {
    error = EINVAL;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port in network byte order, as every peer expects it.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = gListenAddress.load();
    if (bind(master, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) error = errno;
  }
  if (error != 0) {
    outMsgf(8295, port, error);
    close(master);
    return -1;
  }
  if (listen(master, kListenBacklog) != 0) {
    outMsgf(8296, errno);
    close(master);
    return -1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (getsockname(master, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
  outMsgf(8285, port);

  pkAcquireMutex(&gStateMutex);
  gShmMasterSock = master;
  gListenPort.store(port);
  pkReleaseMutex(&gStateMutex);
  return master;
}

int AcceptorThread(void*) {
  int rebuilds = 0;
  for (;;) {
    if (gShmHalting.load() != 0) return EndAcceptor(-1);
    int master = OpenListener();
    if (master < 0) return EndAcceptor(-1);
    int ebadf = 0;
    for (;;) {
      sockaddr_in peer{};
      socklen_t peerLength = sizeof(peer);
      int connection = accept4(master, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
      if (connection >= 0) {
        ebadf = 0;
        if (gShmHalting.load() != 0) {
          close(connection);
          continue;  // the next accept fails on the shut-down socket
        }
        StartSession(connection, peer);
        continue;
      }
      int error = errno;
      if (gShmHalting.load() != 0) return EndAcceptor(master);
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EBADF) {
        if (++ebadf <= kEbadfRetries) {
          pkShowMsg(9999, 'D', 0, "Shared Memory Protocol received EBADF from accept,retrying\n");
          continue;
        }
        if (rebuilds < kListenerRebuilds) {
          ++rebuilds;
          pkShowMsg(9999, 'D', 0, "Shared Memory Protocol re-initializing...\n");
          pkAcquireMutex(&gStateMutex);
          gShmMasterSock = -1;
          gListenPort.store(0);
          pkReleaseMutex(&gStateMutex);
          close(master);
          break;  // back to a new listener
        }
      }
      outMsgf(8297, error);
      return EndAcceptor(master);
    }
  }
}

// Wakes the acceptor out of accept (the listening socket is shut down) and
// waits, bounded, for it to end.
void StopAcceptor() {
  pkAcquireMutex(&gStateMutex);
  int64_t end = pkMonotonicMs() + kHaltWaitMs;
  while (gAcceptorRunning.load() != 0) {
    if (gShmMasterSock >= 0) shutdown(gShmMasterSock, SHUT_RDWR);
    if (pkMonotonicMs() > end) {
      OUT_DIAG("The shared-memory acceptor did not end at HALT~");
      break;
    }
    pkTimedWaitCondition(&gStateCondition, &gStateMutex, 20);
  }
  pkReleaseMutex(&gStateMutex);
}

}  // namespace

// ===========================================================================
// Segment allocator
// ===========================================================================

namespace shm {

int InitShmBlock(size_t size) {
  CreateShmLock();
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    OUT_DIAG("Error allocating Shared Memory block: %s\n", std::strerror(errno));
    return 1;
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    int error = errno;
    shmctl(id, IPC_RMID, nullptr);
    OUT_DIAG("Error attaching shared memory block: %s\n", std::strerror(error));
    return 1;
  }
  // Marked for removal at once: it stays usable while attached (clients
  // attach it by id) and goes away with the last detach, also when the
  // process ends without a HALT.
  shmctl(id, IPC_RMID, nullptr);
  auto* whole = static_cast<BlockRecord*>(PK_ALLOC(sizeof(BlockRecord)));
  if (whole == nullptr) {
    outMsgf(8288);
    shmdt(address);
    return 1;
  }
  pkAcquireMutex(&gShmLock);
  if (gShmPtr != nullptr) shmdt(gShmPtr);
  FreeList(&gFreeQHead);
  FreeList(&gInUseQHead);
  gShmId = id;
  gShmPtr = static_cast<unsigned char*>(address);
  gSegmentSize = size;
  whole->next = nullptr;
  whole->address = gShmPtr;
  whole->size = size;
  gFreeQHead = whole;
  pkReleaseMutex(&gShmLock);
  return 0;
}

void* GetShmBlock(size_t size, int32_t* offsetOut, void** tokenOut) {
  CreateShmLock();
  auto* record = static_cast<BlockRecord*>(PK_ALLOC(sizeof(BlockRecord)));
  if (record == nullptr) {
    outMsgf(8288);
    return nullptr;
  }
  pkAcquireMutex(&gShmLock);
  BlockRecord* fit = gFreeQHead;
  while (fit != nullptr && fit->size < size) fit = fit->next;
  if (fit == nullptr || gShmPtr == nullptr) {
    pkReleaseMutex(&gShmLock);
    PK_FREE(record);
    OUT_DIAG("No memory available in shared memory block\n");
    return nullptr;
  }
  // Carved from the end: the free block keeps its start and shrinks.
  fit->size -= size;
  record->address = fit->address + fit->size;
  record->size = size;
  record->next = gInUseQHead;
  gInUseQHead = record;
  *offsetOut = static_cast<int32_t>(record->address - gShmPtr);
  *tokenOut = record->address;
  void* base = gShmPtr;
  pkReleaseMutex(&gShmLock);
  return base;
}

int FreeShmBlock(void* token) {
  CreateShmLock();
  pkAcquireMutex(&gShmLock);
  BlockRecord** link = &gInUseQHead;
  while (*link != nullptr && (*link)->address != token) link = &(*link)->next;
  if (*link == nullptr) {
    pkReleaseMutex(&gShmLock);
    OUT_DIAG("Invalid attempt to return memory to Shared Memory block. Token: 0x%08x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(token)));
    return -1;
  }
  BlockRecord* block = *link;
  *link = block->next;
  BlockRecord** place = &gFreeQHead;
  // After any block at the same address: a free block carved down to no
  // bytes keeps its start, and the returned block must follow it to merge.
  while (*place != nullptr && (*place)->address <= block->address) place = &(*place)->next;
  block->next = *place;
  *place = block;
  for (BlockRecord* b = gFreeQHead; b != nullptr;) {
    BlockRecord* next = b->next;
    if (next != nullptr && b->address + b->size == next->address) {
      b->size += next->size;
      b->next = next->next;
      PK_FREE(next);
      continue;  // the grown block may touch the one after as well
    }
    b = next;
  }
  pkReleaseMutex(&gShmLock);
  return 0;
}

int FreeBlocksForTest(int32_t* offsets, int32_t* sizes, int maximum) {
  CreateShmLock();
  int n = 0;
  pkAcquireMutex(&gShmLock);
  for (BlockRecord* b = gFreeQHead; b != nullptr && n < maximum; b = b->next, ++n) {
    offsets[n] = static_cast<int32_t>(b->address - gShmPtr);
    sizes[n] = static_cast<int32_t>(b->size);
  }
  pkReleaseMutex(&gShmLock);
  return n;
}

int SegmentIdForTest() { return gShmId; }

void TermShmBlockForTest() { DropSegment(); }

comm::SessionEntry SetSessionEntry(comm::SessionEntry entry) { return gSessionEntry.exchange(entry); }

void SetListenAddress(uint32_t address, bool anyPort) {
  gListenAddress.store(address);
  gAnyPortAllowed.store(anyPort ? 1 : 0);
}

int ListenPort() { return gListenPort.load(); }

int AcceptorRunning() { return gAcceptorRunning.load(); }

int SendHeldBytes(void* handle) {
  auto* c = static_cast<ShmConnection*>(handle);
  return c != nullptr && c->block != nullptr && c->block->sendHeld != 0 ? c->block->sendPosition : 0;
}

int ListedConnections() {
  CreateState();
  int n = 0;
  pkAcquireMutex(&gTidListMutex);
  for (ShmConnection* c = gTidListHead; c != nullptr; c = c->next) ++n;
  pkReleaseMutex(&gTidListMutex);
  return n;
}

int LiveSessionThreads() { return gLiveSessions.load(); }

void SetKeyDirectoryForTest(const char* directory) {
  std::lock_guard<std::mutex> guard(gKeyDirectoryMutex);
  if (directory == nullptr) {
    gKeyDirectory[0] = '\0';
    gKeyDirectorySet.store(0);
    return;
  }
  std::snprintf(gKeyDirectory, sizeof(gKeyDirectory), "%s", directory);
  gKeyDirectorySet.store(1);
}

}  // namespace shm

// ===========================================================================
// Starting and stopping the method
// ===========================================================================

int shmInit() {
  CreateState();
  CreateShmLock();
  pkAcquireMutex(&gStateMutex);
  bool running = gAcceptorRunning.load() != 0;
  if (!running) {
    gAcceptorRunning.store(1);
    gShmHalting.store(0);
  }
  pkReleaseMutex(&gStateMutex);
  if (running) return 0;

  // A segment that an earlier HALT could not detach (its sessions did not
  // end) is still in use and stays the method's segment.
  if (gShmPtr == nullptr && shm::InitShmBlock(shm::SEGMENT_SIZE) != 0) outMsgf(8289);
  int number = -1;
  if (pkBeginNamedThread(AcceptorThread, nullptr, nullptr, &number, "AcceptorThread") != 0) {
    EndAcceptor(-1);
    outMsgf(8289);
    return -1;
  }
  pkDetachThread(number);
  return 0;
}

void shmHalt() {
  if (gStateMutex == nullptr) return;
  gShmHalting.store(1);
  StopAcceptor();

  // Every listed connection is aborted and unlisted. Under the list's mutex
  // its block and socket are still valid (see RemoveTidFromList).
  pkAcquireMutex(&gTidListMutex);
  while (gTidListHead != nullptr) {
    ShmConnection* c = gTidListHead;
    gTidListHead = c->next;
    if (gTidListHead != nullptr) gTidListHead->previous = nullptr;
    c->listed = 0;
    c->previous = c->next = nullptr;
    if (c->ready.load() != 0 && c->block != nullptr) {
      c->cancelled.store(1);
      SetError(c->block, ECANCELED);
      RemoveAllQueues(c->block);
    }
    // Ends a handshake or a closing handshake that waits on the client.
    if (c->socket >= 0) shutdown(c->socket, SHUT_RDWR);
  }
  pkReleaseMutex(&gTidListMutex);

  // The session threads still copy into the segment until they see the
  // abort; it is detached only once they have ended.
  int64_t end = pkMonotonicMs() + kHaltWaitMs;
  while (gLiveSessions.load() != 0 && pkMonotonicMs() < end) pkDelayThread(5);
  if (gLiveSessions.load() == 0) DropSegment();
  else OUT_DIAG("Shared-memory sessions did not end at HALT; the segment stays attached~");
}

int shmOpen() { return 0; }

// ===========================================================================
// Connection callbacks
// ===========================================================================

int shmBegin(void* handle, int32_t sessionNumber) {
  auto* c = static_cast<ShmConnection*>(handle);
  c->sessionNumber = sessionNumber;
  psCreateSessionLock(sessionNumber);
  c->lockCreated = 1;
  return 0;
}

int shmSend(void* handle, const void* bytes, int32_t length) {
  auto* c = static_cast<ShmConnection*>(handle);
  if (c->terminated.load() != 0) return -1;
  if (length <= 0) return 0;
  if (ShmSendBlock(c->block, static_cast<const unsigned char*>(bytes), length) != 0) {
    outMsgf(8290, static_cast<int>(c->block->lastErrno));
    return -1;
  }
  return 0;
}

int shmRecv(void* handle, void* buffer, int32_t length) {
  auto* c = static_cast<ShmConnection*>(handle);
  if (length == 0) return 0;
  if (c->terminated.load() != 0 || length < 0) return -1;
  if (ShmRecvBlock(c->block, static_cast<unsigned char*>(buffer), length) == length) return 0;
  // A queue removed by a cancel is the end of the session, not a failure.
  bool cancelledEnd = c->cancelled.load() != 0 && (c->block->lastErrno == EIDRM || c->block->lastErrno == EINVAL ||
                                                   c->block->lastErrno == ECANCELED);
  if (!cancelledEnd) outMsgf(8291, static_cast<int>(c->block->lastErrno));
  return -1;
}

int shmFlush(void* handle) {
  auto* c = static_cast<ShmConnection*>(handle);
  if (c->terminated.load() != 0) return -1;
  ShmFlushBlock(c->block);
  return 0;
}

void shmAbort(void* handle) {
  auto* c = static_cast<ShmConnection*>(handle);
  if (c == nullptr || c->lockCreated == 0) return;
  MutexHandle* lock = psLockSession(c->sessionNumber);
  if (lock == nullptr) return;
  if (c->terminated.load() == 0 && c->cancelled.load() == 0) {
    c->cancelled.store(1);
    SetError(c->block, ECANCELED);
    // The queue ids stay in the block; every blocked queue call ends.
    RemoveAllQueues(c->block);
  }
  psUnlockSession(lock);
}

const char* shmQryMethod(void*) { return "ShMem"; }
