// Remote bitfile operations: a data mover (a NAS file server, or a
// server-free data mover) moves an object's data between a file system and
// a sequential volume, the bitfile layer recording the copies
// (bitfile/bf_remote.cpp, bitfile/af_remote.cpp; bitfile/README.md,
// "Remote operations"). Each call answers a bitfile code (0 done).
#pragma once

#include <cstdint>

#include "kernel/date.h"

struct OutputStream;

// Mover types and the kinds of a remote operation.
enum BfMoverType { BF_MOVER_NAS = 1, BF_MOVER_SERVERFREE = 3 };
enum BfRemoteKind {
  BF_REMOTE_NAS_STORE = 0,
  BF_REMOTE_NAS_STORE_DIFF = 1,  // an image that is not a full image
  BF_REMOTE_NAS_RTRV = 2,
  BF_REMOTE_NAS_RTRV_DIFF = 3,   // a full image followed by its differential image
  BF_REMOTE_SF_STORE = 4,
  BF_REMOTE_SF_RTRV = 5,
};

constexpr int BF_REMOTE_FS_NAME_SIZE = 1025;
constexpr int BF_REMOTE_NAME_SIZE = 65;

// The caller's image record of one bitfile of a remote operation.
struct BfRemoteImage {
  int32_t fullImage;                     // 1: a full image (NAS)
  int32_t sfValue;                       // the server-free value
  char fsName[BF_REMOTE_FS_NAME_SIZE];   // source file system (UTF-8)
  char destName[BF_REMOTE_FS_NAME_SIZE]; // destination of a retrieve
  char nodeName[BF_REMOTE_NAME_SIZE];    // node of a server-free retrieve
  // Set by the defines: a NAS retrieve's total bytes; a server-free
  // bitfile's estimated copy size, bitfile id and server id.
  uint64_t totalBytes;
  uint64_t estCopySize;
  uint64_t bitfileId;
  int32_t serverId;
};

// Set-up of a store: `*session` is the caller's bitfile session for a
// server-free mover and receives a new one for NAS. `sfContext` is handed to
// the storage services' transfer. 0, 40, 83, 87, 90 or a store code.
int bfInitStoreRemote(const char* moverName, int32_t moverType, const char* poolName, int mountWaitMode,
                      OutputStream* report, void* sfContext, void** session);
int bfDefineStoreRemote(void* session, uint64_t bitfileId, uint64_t estimate, int32_t ck1, int32_t ck2,
                        BfRemoteImage* image);
// Starts the background process and its thread. The update queue is taken
// over (*updateQueue becomes null). With `wait` the thread is left for the
// caller to join (pkJoinThread on *thread); the process's start report goes
// to the operation's report stream. 0, 40, 83, 87, 113 or a store code.
int bfStoreRemote(void* session, const char* nodeName, const char* adminName, int wait, void** updateQueue,
                  int32_t* process, int* thread, PackedDate* start);
int bfInitRtrvRemote(const char* moverName, int32_t moverType, int mountWaitMode, OutputStream* report,
                     void* sfContext, void** session);
int bfDefineRtrvRemote(void* session, uint64_t bitfileId, BfRemoteImage* image);
int bfRtrvRemote(void* session, const char* nodeName, const char* adminName, int wait, int32_t* process,
                 int* thread, PackedDate* start);
// The end of one of the two parties of an operation (*session cleared when
// it ended the bitfile session).
void bfTerminateRemote(void** session);
