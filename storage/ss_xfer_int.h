// ss_xfer_int: the machinery of the transfers inside storage services: the
// auxiliary thread, the two-buffer handshake, the segment steps by strategy,
// the transfer set-up and the wait events.
#pragma once

#include "storage/ss_int.h"

// ===========================================================================
// Transfers: the auxiliary thread, the two-buffer handshake and the segment
// steps (storage/ss_aux.cpp), wait events (storage/ss_wait.cpp)
// ===========================================================================

// Session slots of the wait events (ssSession::waitEvents).
enum SsWaitSlot { SS_SLOT_MP = 0, SS_SLOT_IN_MOUNT = 1, SS_SLOT_OUT_MOUNT = 2, SS_SLOT_IN_VOL = 3, SS_SLOT_OUT_VOL = 4 };

namespace ss {

// The auxiliary thread: started once per session (266 when it cannot be),
// made idle, waited for, ended.
int StartAuxThread(ssSession* session);
void MakeAuxIdle(ssSession* session, int result);
// Empties the transfer's list of written segments and its two byte totals,
// before a transfer begins.
void ResetWrittenSegs(ssTxnDesc* descriptor);
void WaitAuxIdle(ssSession* session);   // the mutex held
// Sets the idle auxiliary thread going, as the sink of a transfer (isSink 1)
// or as its source (0); takes and gives back the session mutex.
void GoAux(ssSession* session, int isSink);
// Takes the session out of its transfer: its current transaction cleared
// under the session mutex.
void ClearCurrentTxn(ssSession* session);
// A store refused before its transfer ran: the frame numbering reset, the
// session out of the transaction (when it was in it), the transaction failed.
void DropRefusedStore(ssSession* session, ssTxnDesc* descriptor);
// Inserts a volume's SS.Volume.Names row (the packed date, or an empty one
// where date is null) and then its SS.Volume.Ids row: 0, or the failure of
// the table (storage/ss_volume.cpp).
int InsertVolNameRows(struct TableHandle* names, struct TableHandle* ids, const char* volName, int32_t volId,
                      int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
void WaitAuxTerm(ssSession* session);
// The handshake, each with the session mutex held.
void SignalBufFull(ssSession* session, int32_t count);
int WaitBufFull(ssSession* session);    // sourceRc
void SignalBufEmpty(ssSession* session);
int WaitBufEmpty(ssSession* session);   // sinkRc
// Swaps the fill and drain buffers (the mutex held).
void SwapBuffers(ssSession* session);
// A store's hand-over of its full fill buffer (`count` bytes), the mutex
// held: the sink's buffer-empty awaited, the buffers swapped and buffer-full
// signalled; while the sink still drains the other buffer, the full one is
// left for it and the sink swaps and takes it itself when it is done
// (TakeHandOff), without waiting for this thread to wake. Returns sinkRc.
// With `wakeSink`, a buffer handed over to a waiting sink sets it and the
// sink is not yet woken: the caller wakes it (WakeSink) after releasing the
// mutex, so that the sink does not wake only to wait for the mutex.
int HandOverFull(ssSession* session, int32_t count, bool* wakeSink = nullptr);
void WakeSink(ssSession* session);  // the mutex not held
// The sink's end of a drain, the mutex held: true when it took a full
// buffer left by HandOverFull (swapped, `wrCount` set, the source woken);
// false when there was none (buffer-empty is then for the caller to signal).
bool TakeHandOff(ssSession* session);
// TakeHandOff, or buffer-empty signalled when there was nothing to take,
// the mutex held on entry and released on return: the source is woken
// after the release.
bool TakeHandOffOrSignalEmpty(ssSession* session);

// Segment steps by the strategy of the sink pool (writing) or of the source
// pool (reading): 10 disk storage, 30 sequential storage, else the
// diagnostic "Invalid strategy code - %d.~" and 267.
int DoAllocSeg(ssTxnDesc* descriptor);
int DoWriteSeg(ssTxnDesc* descriptor, unsigned char* buffer, int32_t length, int32_t* written);
int DoApplySeg(ssTxnDesc* descriptor);
void DoReleaseSpace(ssTxnDesc* descriptor);
int DoOpenSeg(ssTxnDesc* descriptor, const SegmentDesc& segment, HiLo64* bytesToSkip);
int DoSkipSeg(ssTxnDesc* descriptor, HiLo64 bytes, ssSession* session);
int DoReadSeg(ssTxnDesc* descriptor, unsigned char* buffer, int32_t room, int32_t* got);
void DoCloseSeg(ssTxnDesc* descriptor);

// The common steps of the transfers: the transaction part with its failed
// flag and transfer type; the pool open in the transaction; the written
// segments handed to the caller (fewer than 2 in the inline slot); the
// frame size limit of a data format code (0 when none is known).
ssPoolDesc* OpenPoolOfTxn(ssTxnDesc* descriptor, int32_t poolId);
// The session's part in a transfer's transaction, the session recorded in
// it: null after a diagnostic when it cannot take part or the transaction
// has failed already (the caller gives SS_INTERNAL).
ssTxnDesc* JoinTransferTxn(tmTxnDesc* transaction, ssSession* session);
// The target pool open in the transaction with space reserved in it: 0; else
// SS_INTERNAL after a diagnostic, the transaction marked failed.
int CheckTargetReserved(ssTxnDesc* descriptor, int32_t targetPoolId);
// A pool-to-pool transfer's source (the pool and the segments to read) and
// its sink (the pool of the reservation), set in the descriptor.
void SetTransferPools(ssTxnDesc* descriptor, int32_t srcPoolId, int32_t srcStrategy, int32_t srcClass,
                      const char* srcName, const SegmentDesc* srcSegs, int32_t srcCount);
// A store's new segment group: no aggregate open in the session, the
// transaction's transfer type a store's, the group's identity and mount
// priorities set, the session's list of source volumes emptied: 0; else
// SS_INTERNAL after a diagnostic.
int BeginSegmentGroup(ssSession* session, ssTxnDesc* descriptor, int32_t serverId, HiLo64 segGroupId,
                      int32_t priority, int32_t mountWaitMode);
// A store's ends in the descriptor (the session mutex held): no source pool
// or segments, nothing to skip, no written segments yet, the sink the
// reservation's pool.
void SetStoreEnds(ssTxnDesc* descriptor);
// Whether the open segment was cancelled (deallocated while open).
bool SegCancelled(ssOpenSeg* open);
void HandOverSegments(ssTxnDesc* descriptor, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot);
int32_t FrameLimitOfFormat(int32_t formatCode);
// Whether objects of the format are read by frames that a retrieve can start
// within (4, 5, 6, 7, 9, 101, 103): those a partial retrieve serves.
bool PartlyReadableFormat(int32_t formatCode);
// The data format code of a frame size: 4096 4, 16384 5, 32768 6, 65536 7,
// 262144 9, any other 1.
int32_t FormatCodeOfFrameSize(int32_t size);
// Gives the native data frame at the start of `buffer` (`used` bytes, the
// whole frame there) the CRC of its data bytes when its header carries none,
// for a pool that keeps CRCs; a frame with a CRC, a trailer, a header of the
// other byte order or one that claims more bytes than `used` is left as it is.
void AddFrameCrc(unsigned char* buffer, int32_t used);
// A frame header of the segment group in native byte order at `at`.
void FormatHeader(unsigned char* at, uint16_t version, uint32_t seq, int32_t serverId, HiLo64 segGroup);
// The end-of-group header `trailer`, stamped with the session's next frame
// sequence number, written at the fill position: what does not fit goes to
// `residue` (the buffer then full) and its length is returned, else 0.
int32_t PlaceTrailer(ssSession* session, unsigned char* trailer, unsigned char* residue);
// Asks a store's data source for at most the room left in the fill buffer:
// the source's result, or -1 after the diagnostic when it claims fewer than
// no bytes or more than the room.
int ReadSource(ssSession* session, SsDataSource source, void* context, int32_t* got);
// Counts `got` bytes the source put at the fill position into the current
// frame: its CRC (a version-3 header; one that fails to compute turns the
// header to version 2), its data length, and the fill position.
void AddSourceBytes(ssSession* session, const ssTxnDesc* descriptor, int32_t got);
// Unaligned 16- and 32-bit values in native byte order.
inline uint32_t Get32(const unsigned char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline void Put32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, 4); }
inline uint16_t Get16(const unsigned char* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
inline void Put16(unsigned char* at, uint16_t v) { std::memcpy(at, &v, 2); }
// The legacy-format sinks (storage/ss_legacy.cpp).
int RtrvZeltFramed(ssSession* session, ssTxnDesc* descriptor, SsDataSink sink, void* context);
int RtrvZeltUnframed(ssSession* session, ssTxnDesc* descriptor, SsDataSink sink, void* context);
int IsValidZeltFrame(const unsigned char* header, uint32_t expectedSeq);
int IsValidZeltFile(const unsigned char* header, uint32_t low, uint32_t high);
// The framed sink of a retrieve (storage/ss_rtrv.cpp).
int RtrvFramed(ssSession* session, ssTxnDesc* descriptor, SsDataSink sink, void* context, int partial,
               uint32_t startingFrame, int32_t bytesToSkipInFirstFrame, HiLo64 length, int32_t formatCode);
int ValidatePartialRtrv(const SegmentDesc* segs, int32_t count, int32_t frameSize, HiLo64 offset, HiLo64 length,
                        HiLo64* objectSize);
// A partial retrieve from a sequential pool on the calling thread, reading
// on from the session's held place when it starts where the last piece of
// the same object ended (storage/ss_rtrv_held.cpp): 0, 20, 28, 35, or the
// results of the segment calls.
int RtrvHeld(ssSession* session, ssTxnDesc* descriptor, const SegmentDesc* segs, int32_t numSegs, int32_t formatCode,
             int32_t frameSize, uint64_t offset, uint64_t length, SsDataSink sink, void* context);
// Whether a retrieve goes that way.
bool RtrvHeldApplies(int32_t strategy, int32_t formatCode, int32_t numSegs);
// Forgets the held place; frees its frame buffer too (the session's end).
void DropRtrvHold(ssSession* session);
void FreeRtrvHold(ssSession* session);

}  // namespace ss
