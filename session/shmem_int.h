// Internals of the shared-memory method (session/shmem.cpp): the segment's
// block allocator, the buffer descriptor that travels on the message queues,
// and the hooks through which the tests drive the method. See
// session/README.md ("Shared-memory method").
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/comm_int.h"

namespace shm {

// The segment the method creates at start: 31 MB.
constexpr size_t SEGMENT_SIZE = 0x1F00000;
// Limits of the buffer size a client proposes.
constexpr int32_t MIN_BUFFER_SIZE = 1;
constexpr int32_t MAX_BUFFER_SIZE = 1048576;
// A value that clients of an old level send; always refused.
constexpr int32_t REFUSED_BUFFER_SIZE = 269733;
constexpr int BUFFERS_PER_POOL = 2;
// The message type of every queue message.
constexpr long DESCRIPTOR_TYPE = 1;

// The 16-byte text of a queue message, in the machine's own byte order.
struct BufferDescriptor {
  int32_t index;   // 0 or 1 within its pool
  int32_t offset;  // of the buffer from the start of the segment
  int32_t size;    // the buffer size B
  int32_t used;    // bytes used
};
static_assert(sizeof(BufferDescriptor) == 16, "the descriptor is 16 bytes on the queues");

// One queue message as msgsnd and msgrcv take it.
struct QueueMessage {
  long type;
  BufferDescriptor descriptor;
};

// The project letters of the four queue keys, in the order of the handshake:
// server-to-client full and empty, client-to-server full and empty.
constexpr char KEY_LETTERS[4] = {'S', 's', 'C', 'c'};

// ---------------------------------------------------------------------------
// Segment allocator
// ---------------------------------------------------------------------------

// Creates and attaches a private segment of `size` bytes (permission 0600)
// and makes all of it one free block: 0, or 1 after a diagnostic.
int InitShmBlock(size_t size);
// Carves `size` bytes from the end of the first free block (in address order)
// that has room: the segment base, with the block's offset in *offsetOut and
// its address (the token) in *tokenOut; null when nothing fits.
void* GetShmBlock(size_t size, int32_t* offsetOut, void** tokenOut);
// Returns a block to the free list (in address order) and merges touching
// free blocks: 0, or -1 for a token that is not in use.
int FreeShmBlock(void* token);

// Tests: the free blocks as (offset, size) pairs in list order, at most
// `maximum`; the count.
int FreeBlocksForTest(int32_t* offsets, int32_t* sizes, int maximum);
// Tests: the segment id, or -1 when there is none.
int SegmentIdForTest();
// Tests: detaches and removes the segment and empties both block lists.
void TermShmBlockForTest();

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

// Installs the session entry of the session threads (null: the session
// start, smExecuteSession) and returns the one in force before.
comm::SessionEntry SetSessionEntry(comm::SessionEntry entry);
// The acceptor binds `address` (network byte order; INADDR_ANY by default)
// and, with `anyPort`, a SHMPORT of 0 lets the system choose a free port.
void SetListenAddress(uint32_t address, bool anyPort);
// The port the acceptor listens on; 0 while it does not.
int ListenPort();
// 1 while the acceptor thread runs.
int AcceptorRunning();
// The bytes in the send buffer a connection holds, and whether it holds one.
int SendHeldBytes(void* handle);
// The number of connections on the session list.
int ListedConnections();
// The number of session threads still running.
int LiveSessionThreads();
// The directory of the key files (with its final "/"); null puts them back
// in the server directory.
void SetKeyDirectoryForTest(const char* directory);

}  // namespace shm
