// The backup-set stream inside the bitfile layer: its verb layout, the
// context record every backup-set operation works in, and what the sender
// (bf_objset_send.cpp) and the writer (bf_objset_write.cpp) share.
#pragma once

#include <cstdint>

#include "bitfile/bf_int.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

struct asSdStream;
struct TableHandle;
struct tmTxnDesc;

// Verb types of the stream (extended verbs: 0, 8, 0xA5, type, length).
constexpr uint32_t VB_ObjectInsNorm = 0x1000;
constexpr uint32_t VB_ObjectSetInsNorm = 0x1100;
constexpr uint32_t VB_ObjectSetTOC = 0x1200;
constexpr uint32_t VB_ObjectSetTOCIndex = 0x1300;
constexpr uint32_t VB_FramedData = 0x0200;
constexpr uint32_t VB_EndFramedData = 0x0300;

constexpr int32_t BF_SET_IO_SIZE = 32768;        // the largest verb of a set
constexpr int32_t BF_SET_VERB_HEADER = 12;       // extended verb header
constexpr int32_t BF_SET_HEADER_FIXED = 122;     // fixed part of VB_ObjectSetInsNorm
constexpr int32_t BF_FRAMED_HEADER = 51;         // fixed part of VB_FramedData
constexpr int32_t BF_FRAMED_MAX_DATA = BF_SET_IO_SIZE - BF_FRAMED_HEADER;  // 32717
constexpr int32_t BF_END_FRAMED_LENGTH = 52;
constexpr int32_t BF_TOC_INDEX_LENGTH = 36;
constexpr int BF_SET_PROTOCOL_LEVEL = 3;         // the highest level a reader accepts

// Completion codes of VB_EndFramedData.
constexpr int BF_SET_DATA_COMPLETE = 0;
constexpr int BF_SET_NO_DATA = 5;
constexpr int BF_SET_DATA_PARTIAL = 14;
constexpr int BF_SET_DATA_MISSING = 40;

// Send modes of the sender.
constexpr int BF_SEND_ALL = 0;
constexpr int BF_SEND_HEADERS = 2;

// Results of the sender besides the stream's.
constexpr int BF_SEND_SINK_REFUSED = 10;
constexpr int BF_SEND_SINK_STOP = 91;
constexpr int BF_SET_PROTOCOL_TOO_HIGH = 110;

// The sink of the sender: 0 go on, 91 stop without error, else stop (10).
using BfObjSetSink = int (*)(void* sinkData, const unsigned char* verb, int32_t length);

// The volumes met by the writer.
struct bfSetVolume {
  bfVolElement element;  // first: the list owns and frees it
  int32_t poolId;        // negative for a copy storage pool
  char name[4100];
};

// An object asked for whose data waits on a deferred copy-pool volume.
struct BfDeferredObject {
  int32_t volId;
  uint64_t objId;
};

// The media-wait status the session's threads keep current.
enum BfSetWaitSlot {
  BF_WAIT_IN_MP,
  BF_WAIT_OUT_MP,
  BF_WAIT_IN_MOUNT,
  BF_WAIT_OUT_MOUNT,
  BF_WAIT_IN_VOL,
  BF_WAIT_OUT_VOL,
  BF_IN_VOL_IN_USE,
  BF_OUT_VOL_IN_USE,
  BF_WAIT_SLOTS
};

struct BfBackupSetParms {
  MutexHandle mutex;
  const char* requestName;
  char devClass[31];
  slist volumes;
  int32_t scratch;
  void* bfSession;
  asSdStream* stream;
  unsigned char* ioBuffer;
  int32_t ioSize;
  int32_t ioUsed;
  unsigned char* objVerb;
  int32_t dataCount;
  int32_t eventKey;
  PackedDate created;
  int32_t sendMode;
  BfObjSetSink sink;
  void* sinkData;
  // Object-header state of the writer: header length (0 undecided, 0xFFFF
  // none or passed), bytes of it skipped, bytes of a split verb header held.
  uint16_t hdrLength;
  uint16_t hdrSkipped;
  uint16_t heldCount;
  unsigned char held[12];
  // Media-wait status, under the mutex.
  int32_t waitCount;
  PkTime waitStart;
  int32_t waitFlag[BF_WAIT_SLOTS];
  char waitVol[BF_WAIT_SLOTS][4097];
  // The object being written.
  uint64_t bitfileId;
  uint64_t byteCount;
  // The set header as read (sender).
  unsigned char* headerCopy;
  int32_t headerCopyLength;
  // Catalogue reads of the writer.
  tmTxnDesc* txn;
  TableHandle* afBitfiles;
  TableHandle* afSegments;
  TableHandle* afVolSegments;
  bfVolList processed;
  bfVolList deferred;
  bfSetVolume* curVol;
  uint64_t curBitfile;
  uint64_t lastComplete;
  uint64_t* logIds;
  int32_t logCount;
  int32_t logNext;
  int32_t logOwned;
  int32_t residual;
  // Writer: the scan of the current volume's AF.Vol.Segments rows resumes
  // after this place; a failed stream write met inside the data callback.
  int32_t scanStart;
  int32_t scanOffset;
  int32_t writeRc;
  // Sender: where the stream bytes come from (null: the input stream).
  int (*reader)(void* readerData, unsigned char* buffer, int32_t length);
  void* readerData;
  // Writer: where the stream bytes go (null: the output stream).
  int (*writer)(void* writerData, const unsigned char* buffer, int32_t length);
  void* writerData;
  // Writer: objects asked for that the set leaves out because no copy of
  // their data can be read (each reported with message 3530).
  int32_t leftOut;
  // Writer: the objects asked for whose copy lies on a deferred copy-pool
  // volume, to report should that volume no longer be readable in the
  // residual pass.
  BfDeferredObject* deferredObjs;
  int32_t deferredObjCount;
  int32_t deferredObjRoom;
};

namespace bf {

// 0, 83 (message 132) or 87 (diagnostic or message 101).
int CreateBackupSetParm(BfBackupSetParms** context);
void FreeBackupSetParm(BfBackupSetParms* context);
// The media-event callback registered with the bitfile session.
void BfMediaEvent(void* context, int event, void* record);
// The sender's reading of the set from a context whose header was not read
// yet: the open's steps after the stream is open, then the send. The fuzz
// target and the tests drive them over bytes of their own.
int ReadSetHeader(BfBackupSetParms* context);
int SendVerbs(BfBackupSetParms* context);

// The framing of one object's data by the writer: begin (clears the
// object-header state), the retrieve's data callback, end (what is left,
// then VB_EndFramedData with the completion code). 0 or the stream's code.
void BeginObjectData(BfBackupSetParms* context, uint64_t bitfileId);
int SendObjSetData(void* context, const unsigned char* data, int32_t length);
int EndObjectData(BfBackupSetParms* context, int completion);
void BuildFramedDataHeader(unsigned char* buffer, uint64_t bitfileId, uint32_t type, int completion);

// The inventory's callbacks of a generation as the writer calls them; tests
// of the writer alone replace them (null restores the inventory's own).
struct BfSetInventoryVector {
  int (*includeObjInSet)(void* record, uint32_t objIdLow, uint32_t objIdHigh, unsigned char* verbBuf,
                         int32_t* verbLength, int* include);
  int (*recordObjInTOC)(void* record, const unsigned char* verb, int32_t verbLength, uint32_t bytesLow,
                        uint32_t bytesHigh);
};
BfSetInventoryVector SetInventoryForTest(const BfSetInventoryVector* vector);

}  // namespace bf
