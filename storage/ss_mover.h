// Remote store and retrieve through data movers (storage/ss_mover.cpp): the
// storage plug-in's session of a transfer, the objects described to it and
// the segments sequential storage follows. Part of the storage services'
// interface, kept apart from storage/ss.h for the plug-in's callback types.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "san/spi.h"
#include "storage/ss.h"
#include "storage/ss_records.h"


// Mover types and the movers' own data formats.
enum SsMoverType { SS_MOVER_NAS = 1, SS_MOVER_SERVERFREE = 3 };
enum SsMoverFormat { SS_MOVER_FORMAT_NAS1 = 1, SS_MOVER_FORMAT_SF = 2, SS_MOVER_FORMAT_NAS3 = 3 };
// The descriptor code handed to the plug-in's define operations, by the
// mover's data format. Not the stored data format codes below: the same
// numbers stand for the other NAS format there.
enum SsObjDescCode { SS_OBJDESC_NAS_1 = 100, SS_OBJDESC_NAS_3 = 101 };
// The data format codes stored with a bitfile written through a data mover.
enum SsMoverDataFormat { SS_FORMAT_MOVER_100 = 100, SS_FORMAT_MOVER_101 = 101, SS_FORMAT_MOVER_103 = 103 };
// Transfer types of a transaction for remote transfers; a server-free
// retrieve of a bitfile in a 32 KB to 256 KB frame format.
constexpr int SS_TRANSFER_REMOTE_STORE = 5;
constexpr int SS_TRANSFER_REMOTE_RTRV = 6;
constexpr int SS_SF_BAD_FORMAT = 50;

// The object described to the plug-in.
struct ssRemoteObjDesc {
  int32_t descriptorCode;
  int32_t frameSize;
  HiLo64 bitfileId;
  int32_t serverId;
  HiLo64 totalBytes;
  HiLo64* segLengths;  // a server-free retrieve's segment sizes (PK_FREE)
  int32_t numSegLengths;
};
int SsRemoteDescriptorCode(int32_t moverFormat);                 // -1 for another
int32_t SsRemoteStoredFormat(int32_t moverType, int32_t moverFormat);
int32_t SsRemoteFrameSize(int32_t storedFormat);                 // 0 for another

int ssInitStoreRemote(ssSession* session, tmTxnDesc* transaction, int32_t poolId, const char* moverName,
                      int32_t moverType, int32_t unused, void* sfContext);
int ssDefineStoreRemote(ssSession* session, ssRemoteObjDesc* object);
int ssStoreRemote(ssSession* session, int32_t priority, SpiReader progress, void* progressContext, int numObjects,
                  SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* total, int32_t* formatCode,
                  void* moverArg);
int ssInitRtrvRemote(ssSession* session, tmTxnDesc* transaction, const char* moverName, int32_t moverType,
                     int32_t mountWaitMode, void* sfContext);
int ssDefineRtrvRemote(ssSession* session, int32_t poolId, HiLo64 bitfileId, const SegmentDesc* segs, int32_t numSegs,
                       int32_t storedFormat, ssRemoteObjDesc* object);
int ssRtrvRemote(ssSession* session, int32_t priority, int allowUnavailable, SpiWriter progress,
                 void* progressContext, int numObjects);
void FreeRemoteObjectChain(ssSession* session);
// The session's remote state, at its end.
void SsFreeRemoteState(ssSession* session);

// The server-free extent list: 36-byte records after a 52-byte head,
// growing by 10 at a time.
constexpr int SS_SF_EXTENT_SIZE = 36;
constexpr int SS_SF_EXTENT_HEADER = 52;
struct SsExtentList {
  int32_t used;
  int32_t capacity;
};
inline unsigned char* SsExtentAt(SsExtentList* list, int32_t i) {
  return reinterpret_cast<unsigned char*>(list) + SS_SF_EXTENT_HEADER + static_cast<size_t>(i) * SS_SF_EXTENT_SIZE;
}
// Appends a copy of the 36-byte record: the list (a new larger one when it
// was full; the old one is freed); null after message 132 (the old list
// freed). A missing record leaves the list as it was.
SsExtentList* ssAddSFExtent(SsExtentList* list, const void* extent);
