// Internals of the remote operations of a node session (node/remote_ops.cpp)
// and the bitfile layer's calls they make. See node/README.md ("Remote
// operations").
#pragma once

#include <cstdint>

#include "kernel/date.h"

struct tmTxnDesc;

namespace node {

struct NodeLoop;

// One extent of a client's SAN disk (server-free).
struct SfExtent {
  uint32_t diskHandle;
  uint64_t offset;
  uint64_t length;
};

// Reads a server-free disk list (`length` bytes) into the disk names, their
// identifying texts, LUNs and first extent words: 0; 39 when an entry runs
// past the list or the list holds none; 18 without memory.
struct SfDiskList {
  int count;
  char names[64][65];
  char texts[64][65];
  int32_t luns[64];
  uint32_t words[64];
};
int ParseDiskList(const unsigned char* list, uint32_t length, SfDiskList* out);
// Reads a RemoteDataRef extent list (multiples of 20 bytes): the count of
// extents, or -1 when the length is not a multiple of 20 (39 for the caller).
int ParseExtents(const unsigned char* list, uint32_t length, SfExtent* out, int max);

// The translation of the bitfile layer's remote-operation codes (messages
// only when `report`).
int HandleBfRc(NodeLoop* loop, int rc, int report, int serverFree);

// Frees the remote-operation state of the loop (and ends a bitfile
// operation still open).
void EndRemoteOp(NodeLoop* loop);

}  // namespace node

// ---------------------------------------------------------------------------
// The bitfile layer's remote operations (stand-ins in
// node/notbuilt_remote_bitfile.cpp until that layer offers them). Each
// answers a bitfile code (0 done).
// ---------------------------------------------------------------------------

int bfInitStoreRemote(const char* mover, int type, const char* destination, int flag, void** handle);
int bfInitRtrvRemote(const char* mover, int type, int flag, const char* diskNames, void** handle);
int bfDefineStoreRemote(void* handle, uint64_t objId, uint64_t size, int32_t nodeId, int32_t fsId,
                        const node::SfExtent* extents, int extentCount, const char* nodeName, const char* fsName);
int bfDefineRtrvRemote(void* handle, uint64_t objId, uint64_t size, uint32_t sessionNumber, const char* nodeName);
int bfStoreRemote(void* handle, void* queue, const char* nodeName, const char* adminName, int32_t* process,
                  PackedDate* start);
int bfRtrvRemote(void* handle, const char* nodeName, const char* adminName, int32_t* process, PackedDate* start);
void bfTerminateRemote(void* handle);
