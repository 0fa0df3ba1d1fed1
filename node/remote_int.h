// Internals of the remote operations of a node session (node/remote_ops.cpp)
// and the bitfile layer's calls they make. See node/README.md ("Remote
// operations").
#pragma once

#include <cstdint>
#include <vector>

#include "bitfile/bf_remote.h"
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

// The remote operation a session started (RemoteOpInit to RemoteOpEndDef).
struct RemoteOpState {
  int type;
  int direction;
  char destination[31];
  char nodeName[65];
  char mover[65];
  void* handle;      // the bitfile layer's session of the operation
  int32_t nodeId;
  void* queue;       // the inventory updates of the operation's inserts
};
// Ends the bitfile operation of the state and forgets its handle.
void ForgetHandle(RemoteOpState* state);

// A backup insert and a retrieve inside a started operation, and the
// reference verbs that follow them (node/remote_backins.cpp): 0, a result
// for the session loop, or -1 when the session cannot go on.
int NdDoRemoteBackIns(NodeLoop* loop, unsigned char* verb);
// What the reference verbs left: the NAS reference verbs whole, the
// server-free extents (no longer kept after a failure).
struct References {
  std::vector<unsigned char> data;
  std::vector<SfExtent> extents;
  bool keepExtents = true;
};
// Reads the reference verbs up to the first verb that is not one, which is
// pushed back for the session loop (Confirm and Ping are answered on the
// way): 0, 1, 18, 39, or -1 when the session cannot go on.
int RecvRemoteRef(NodeLoop* loop, bool keep, References* refs);
int NdDoRemoteRtrv(NodeLoop* loop, unsigned char* verb);

}  // namespace node

