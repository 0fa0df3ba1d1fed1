// The backup-set writer: GENERATE BACKUPSET hands it the set header, the
// object headers and the table of contents; it opens the output stream,
// frames each object's stored data into data verbs, and picks the order in
// which bitfiles are read so that every sequential volume is read once,
// front to back, with copy-pool volumes left to a final residual pass.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_objset_int.h"
#include "bitfile/df.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "verb/vb.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

constexpr const char* kWriteRequest = "GENERATE BACKUPSET";
// Also the largest value that hdrLength, a 16-bit field, can hold, which is why SendObjSetData
// accepts only header lengths below it: a real length can then not be taken for this mark.
constexpr uint16_t kNoHeader = 0xFFFF;  // no header, or its end skipped

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }

// Stores the high half first: 0x0000000100000002 puts 1 at p and 2 at p + 4.
void Put64(unsigned char* p, uint64_t v) {
  SetFour(p, Hi(v));
  SetFour(p + 4, Lo(v));
}

// Writes one verb or buffer: 0, or the code after its message.
int WriteObjSetStream(BfBackupSetParms* c, const unsigned char* buffer, int32_t length) {
  // A length of 0 passes this check; only negative lengths and those above BF_SET_IO_SIZE are
  // refused, before anything reaches the output.
  if (length > BF_SET_IO_SIZE || length < 0) {
    OUT_DIAG("Invalid output buffer Length Detected in BackupSet  size=%d~", length);
    return BF_INTERNAL;
  }
  // A writer function set in the context takes the place of the output stream, and its return
  // codes go through the same table as the stream's.
  int rc = c->writer != nullptr ? c->writer(c->writerData, buffer, length) : bfWriteSdData(c->stream, buffer, length);
  switch (rc) {
    case 0: return 0;
    case BF_SD_NO_VOLUMES: outMsgf(3516, c->requestName); return rc;
    case BF_SD_WRITE_ERROR: outMsgf(3513, c->requestName); return rc;
    case BF_SD_DEVICE: outMsgf(3514, c->requestName); return rc;
    case BF_SD_UNAVAILABLE: outMsgf(3517, c->requestName); return rc;
    case BF_SD_VOL_IN_USE: outMsgf(3515, c->requestName); return rc;
    case BF_NO_MEMORY: outMsgf(3519, c->requestName); return rc;
    // The codes above go back to the caller unchanged, since each has its own message. Any other
    // code is logged and becomes BF_INTERNAL, so callers need not know it.
    default:
      OUT_DIAG("Return code %d encountered in writing to backupset stream.~", rc);
      outMsgf(3520, c->requestName);
      return BF_INTERNAL;
  }
}

// The inventory's callbacks, through the catalogue calls in force when they
// are called.
int IncludeObjInSetEntry(void* record, uint32_t objIdLow, uint32_t objIdHigh, unsigned char* verbBuf,
                         int32_t* verbLength, int* include) {
  return bf::Catalogue().imIncludeObjInSet(record, objIdLow, objIdHigh, verbBuf, verbLength, include);
}
int RecordObjInTOCEntry(void* record, const unsigned char* verb, int32_t verbLength, uint32_t bytesLow,
                        uint32_t bytesHigh) {
  return bf::Catalogue().imRecordObjInTOC(record, verb, verbLength, bytesLow, bytesHigh);
}

const bf::BfSetInventoryVector kInventory = {IncludeObjInSetEntry, RecordObjInTOCEntry};
bf::BfSetInventoryVector gInventory = kInventory;

}  // namespace

namespace bf {

// Installs the given callbacks, or the standard ones for null, and returns those that were in
// force, so that a caller can put them back afterwards. The vector is copied, so it need not
// outlive the call.
BfSetInventoryVector SetInventoryForTest(const BfSetInventoryVector* vector) {
  BfSetInventoryVector before = gInventory;
  gInventory = vector != nullptr ? *vector : kInventory;
  return before;
}

// Fills the fixed part of a data verb (type 0x200 or 0x300).
void BuildFramedDataHeader(unsigned char* buffer, uint64_t bitfileId, uint32_t type, int completion) {
  // The length depends on the type, and the buffer must have room for at least that many bytes,
  // because they are all cleared first.
  const int32_t length = type == VB_EndFramedData ? BF_END_FRAMED_LENGTH : BF_FRAMED_HEADER;
  std::memset(buffer, 0, static_cast<size_t>(length));
  buffer[2] = 8;
  buffer[3] = 0xA5;
  SetFour(buffer + 4, type);
  // For a data verb this counts the header alone; PackData rewrites the field as it adds data.
  SetFour(buffer + 8, static_cast<uint32_t>(length));
  buffer[12] = 1;
  SetFour(buffer + 15, 1);
  // The end verb carries a completion byte at offset 23, which moves its bitfile id to 24. The
  // data verb has no such byte and keeps the id at 23.
  if (type == VB_EndFramedData) {
    buffer[23] = static_cast<unsigned char>(completion);
    Put64(buffer + 24, bitfileId);
  } else {
    Put64(buffer + 23, bitfileId);
  }
}

}  // namespace bf

namespace {

// Writes the data verb being filled, if any.
int FlushFramed(BfBackupSetParms* c) {
  // Zero means that no verb is open. This is normal for an object without data, and for one whose
  // last byte exactly filled a buffer, which PackData has already written.
  if (c->ioUsed == 0) return 0;
  int rc = WriteObjSetStream(c, c->ioBuffer, c->ioUsed);
  // The buffer counts as empty even when the write failed, so the same verb is not written a
  // second time.
  c->ioUsed = 0;
  c->dataCount = 0;
  return rc;
}

// Packs bytes of the object into VB_FramedData verbs.
int PackData(BfBackupSetParms* c, const unsigned char* data, int32_t length) {
  while (length > 0) {
    // A verb is opened only when there are bytes to put in it, so an empty object gets no data
    // verb at all.
    if (c->ioUsed == 0) {
      std::memset(c->ioBuffer, 0, static_cast<size_t>(c->ioSize));
      bf::BuildFramedDataHeader(c->ioBuffer, c->bitfileId, VB_FramedData, 0);
      c->ioUsed = BF_FRAMED_HEADER;
      c->dataCount = 0;
      // byteCount includes the verb headers as well as the data. If a verb had room for 100 data
      // bytes, a piece of 250 would give two full verbs and a third left open with 50, and
      // byteCount would grow by 250 plus three headers.
      c->byteCount += BF_FRAMED_HEADER;
    }
    const int32_t room = c->ioSize - c->ioUsed;
    const int32_t n = length < room ? length : room;
    std::memcpy(c->ioBuffer + c->ioUsed, data, static_cast<size_t>(n));
    c->ioUsed += n;
    c->dataCount += n;
    c->byteCount += static_cast<uint64_t>(n);
    // The length field is brought up to date after each copy, so the verb can be written as it
    // stands at any moment, full or not.
    SetFour(c->ioBuffer + 8, static_cast<uint32_t>(c->ioUsed));
    data += n;
    length -= n;
    // A full buffer goes out at once, so the loop does not come round with an open verb that has
    // no room left.
    if (c->ioUsed == c->ioSize) {
      int rc = FlushFramed(c);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace

namespace bf {

// Tells whether the held bytes begin an extended verb: the two-byte length is zero and byte 3 is
// 0xA5. Such a verb has its type at offset 4 and its length at offset 8, the layout
// BuildFramedDataHeader writes, so 12 bytes are needed to judge it.
bool ExtendedStart(const BfBackupSetParms* c) {
  return c->heldCount >= 4 && GetTwo(c->held) == 0 && c->held[3] == 0xA5;
}

// The data callback of the retrieve: leaves out a self-describing object
// header stored in front of the client's data, frames the rest.
int SendObjSetData(void* context, const unsigned char* data, int32_t length) {
  // hdrLength holds the state between calls, as the data may arrive cut at any place: 0 is
  // undecided, kNoHeader means pass everything on, and any other value is the length of a header
  // being skipped. With a 100-byte header in 60-byte pieces, the first call holds 4 bytes and
  // skips 56, the second skips 40 and packs the remaining 20.
  auto* c = static_cast<BfBackupSetParms*>(context);
  while (length > 0) {
    if (c->hdrLength == kNoHeader) break;
    if (c->hdrLength != 0) {
      // Skipping the header, across pieces.
      const int32_t left = c->hdrLength - c->hdrSkipped;
      const int32_t skip = left < length ? left : length;
      TRACE(TR_OBJSET, "Completing object header, %d of %d bytes.\n", skip, left);
      c->hdrSkipped = static_cast<uint16_t>(c->hdrSkipped + skip);
      data += skip;
      length -= skip;
      if (c->hdrSkipped >= c->hdrLength) c->hdrLength = kNoHeader;
      continue;
    }
    // Undecided: the first 4 bytes, 12 for the extended verb form.
    const int32_t need = ExtendedStart(c) ? 12 : 4;
    const int32_t want = need - c->heldCount;
    const int32_t take = want < length ? want : length;
    std::memcpy(c->held + c->heldCount, data, static_cast<size_t>(take));
    c->heldCount = static_cast<uint16_t>(c->heldCount + take);
    data += take;
    length -= take;
    // The piece is used up but the question is still open. The bytes stay in held for the next
    // call, or for EndObjectData if no more data comes.
    if (c->heldCount < need) {
      TRACE(TR_OBJSET, "Partial self-describing object header found.\n");
      return 0;
    }
    // The first four bytes showed an extended verb, so the loop collects eight more before it
    // looks at type and length.
    if (need == 4 && ExtendedStart(c)) continue;
    uint32_t verbLength = GetTwo(c->held);
    int code = c->held[2];
    if (need == 12) {
      code = static_cast<int>(GetFour(c->held + 4));
      verbLength = GetFour(c->held + 8);
    }
    // Client data may happen to have 0xA5 in byte 3, so the type must also be a known
    // self-describing one and the length plausible: no shorter than the bytes already taken, and
    // below the kNoHeader mark.
    if (c->held[3] == 0xA5 && smIsSelfDescribingVerb(code) != 0 && verbLength >= c->heldCount &&
        verbLength < kNoHeader) {
      TRACE(TR_OBJSET, "Self-describing object header found.\n");
      c->hdrLength = static_cast<uint16_t>(verbLength);
      // The held bytes are part of the header and count as skipped: a 100-byte header with 4 bytes
      // held leaves 96 to pass over.
      c->hdrSkipped = c->heldCount;
      c->heldCount = 0;
      if (c->hdrSkipped >= c->hdrLength) c->hdrLength = kNoHeader;
      continue;
    }
    TRACE(TR_OBJSET, "No self-describing object header found.\n");
    // The held bytes turned out to be client data. They must be packed before the rest of the
    // piece, or the object's bytes would come out in the wrong order.
    c->hdrLength = kNoHeader;
    const uint16_t held = c->heldCount;
    c->heldCount = 0;
    int rc = PackData(c, c->held, held);
    // The code is also kept in writeRc, because WriteObjects has to tell a failed write from a
    // failed read after bfRtrv returns.
    if (rc != 0) return c->writeRc = rc;
  }
  if (length <= 0) return 0;
  int rc = PackData(c, data, length);
  if (rc != 0) c->writeRc = rc;
  return rc;
}

// Resets the header search, the framing and the counters for one object. It must run before each
// retrieve: a leftover hdrLength of kNoHeader would let the next object's stored header through as
// data, and a leftover writeRc would end the run.
void BeginObjectData(BfBackupSetParms* c, uint64_t bitfileId) {
  c->hdrLength = 0;
  c->hdrSkipped = 0;
  c->heldCount = 0;
  c->bitfileId = bitfileId;
  c->byteCount = 0;
  c->ioUsed = 0;
  c->dataCount = 0;
  c->writeRc = 0;
}

// Closes the object in a fixed order: bytes still held, then the verb being filled, then the end
// verb with the completion code. The end verb is not added to byteCount. The first write that
// fails ends the sequence and its code is returned.
int EndObjectData(BfBackupSetParms* c, int completion) {
  // Bytes still held while the header was undecided are the object's own.
  if (c->hdrLength == 0 && c->heldCount != 0) {
    // An object of 3 bytes gets here, as it falls short of the 4 needed to decide. So does one of
    // up to 11 bytes that starts like an extended verb.
    c->hdrLength = kNoHeader;
    const uint16_t held = c->heldCount;
    c->heldCount = 0;
    int rc = PackData(c, c->held, held);
    if (rc != 0) return rc;
  }
  int rc = FlushFramed(c);
  if (rc != 0) return rc;
  unsigned char end[BF_END_FRAMED_LENGTH];
  BuildFramedDataHeader(end, c->bitfileId, VB_EndFramedData, completion);
  return WriteObjSetStream(c, end, BF_END_FRAMED_LENGTH);
}

}  // namespace bf

namespace {

// Reports one object that the set leaves out with message `msgNo` (volume
// name, node, name, file space, type); a failed lookup gives a diagnostic.
void ReportLeftOut(tmTxnDesc* t, uint64_t objId, const char* volName, int msgNo, const char* why) {
  // Nothing is returned, so a failed lookup costs only the message and does not stop the writing
  // of the set.
  int copyType = 0;
  int32_t fsId = 0;
  char node[65] = "", fs[1025] = "", name[IM_OBJ_NAME_SIZE] = "";
  int rc = bf::Catalogue().imResolveObject(t, objId, &copyType, node, fs, name, nullptr, 1, &fsId);
  if (rc != 0) {
    OUT_DIAG("Unexpected result code %d getting object information for %s bitfile %u.%u.~", rc, why, Hi(objId),
             Lo(objId));
    return;
  }
  outMsgf(msgNo, volName, node, name, fs, copyType);
}

// Reports the objects of a damaged bitfile that the set leaves out.
void OutputDamagedFiles(tmTxnDesc* t, uint64_t bitfileId, const char* volName) {
  TRACE(TR_OBJSET, "Skipping damaged bitfile %u.%u on volume %s.\n", Hi(bitfileId), Lo(bitfileId), volName);
  uint64_t* ids = nullptr;
  int32_t count = 0;
  int rc = bfResolveSuperBitfile(t, 0, bitfileId, &ids, &count);
  uint64_t single = bitfileId;
  // Code 1 means that the bitfile is not an aggregate. It is then reported itself, through a
  // one-entry list that points at a local variable.
  if (rc == 1) {
    ids = &single;
    count = 1;
  } else if (rc != 0) {
    OUT_DIAG("Error %d getting list of files in aggregate %u.%u.~", rc, Hi(bitfileId), Lo(bitfileId));
    return;
  }
  for (int32_t i = 0; i < count; ++i) ReportLeftOut(t, ids[i], volName, 3529, "damaged");
  // The local variable must not be freed; only a list handed back by bfResolveSuperBitfile is.
  if (ids != &single && ids != nullptr) PK_FREE(ids);
}

// Forgets the pending files of the current aggregate and frees their list if the context owns it.
// With both counters at 0, GetNextBitfileId sees nothing pending and turns to the volume or the
// request.
void DropLogicalFiles(BfBackupSetParms* c) {
  if (c->logOwned != 0 && c->logIds != nullptr) PK_FREE(c->logIds);
  c->logIds = nullptr;
  c->logCount = c->logNext = 0;
  c->logOwned = 0;
}

// The bitfile itself, or the first logical file of its aggregate (the rest
// pending): 0 or 87.
int Expand(BfBackupSetParms* c, uint64_t bitfileId, uint64_t* out) {
  DropLogicalFiles(c);
  uint64_t* ids = nullptr;
  int32_t count = 0;
  int rc = bfResolveSuperBitfile(c->txn, 0, bitfileId, &ids, &count);
  if (rc == 1) {
    *out = bitfileId;
    return 0;
  }
  // An aggregate without any files is treated as an error too, since there would be no first file
  // to return.
  if (rc != 0 || count <= 0) {
    if (ids != nullptr) PK_FREE(ids);
    OUT_DIAG("Error %d getting list of files in aggregate %u.%u.~", rc, Hi(bitfileId), Lo(bitfileId));
    return BF_INTERNAL;
  }
  c->logIds = ids;
  c->logCount = count;
  // The list now belongs to the context and is freed by DropLogicalFiles.
  c->logOwned = 1;
  // The first file goes straight back to the caller, so the pending ones start at index 1. For an
  // aggregate of three, GetNextBitfileId hands out ids[1] and ids[2] before it moves on.
  c->logNext = 1;
  *out = ids[0];
  return 0;
}

// Continues the scan of the current volume's AF.Vol.Segments rows after
// the last place seen: 0 and a bitfile (or its first logical file), 1 when
// the volume has no further bitfile, or a code. `fromStart` passes over
// rows of bitfiles that began on another volume.
int ScanVolume(BfBackupSetParms* c, bool fromStart, uint64_t* out) {
  bfSetVolume* v = c->curVol;
  // The place reached is kept in the context as the last row's start and offset. The first search
  // is bound by the volume alone; later ones use all three columns and go on after that row.
  ColumnVector low[3] = {tbInt32Column(v->element.volId), tbInt32Column(c->scanStart), tbInt32Column(c->scanOffset)};
  ColumnVector high[1] = {tbInt32Column(v->element.volId)};
  const bool first = fromStart;
  int rc = first ? tbSearchBounds(c->afVolSegments, low, 1, 0, high, 1, 0)
                 : tbSearchBounds(c->afVolSegments, low, 3, 1, high, 1, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, "AF.Vol.Segments");
    return BF_INTERNAL;
  }
  for (;;) {
    ColumnVector row[7]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(c->afVolSegments, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 1;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, "AF.Vol.Segments");
      return BF_INTERNAL;
    }
    // The place is noted before any row is passed over, so a later call does not come back to
    // skipped or damaged bitfiles.
    c->scanStart = tbIntColumn(row[1], 0);
    c->scanOffset = tbIntColumn(row[2], 0);
    const uint64_t bitfileId = af::Get64(row[5]);
    const int32_t segment = tbIntColumn(row[6], 0);
    if (fromStart && segment >= 1) {
      TRACE(TR_OBJSET, "Skipping bitfile %u.%u, spanned segment on volume %s(%d).\n", Hi(bitfileId), Lo(bitfileId),
            v->name, v->element.volId);
      continue;
    }
    // Set before the damage check on purpose: if the last bitfile of the volume is damaged,
    // curBitfile differs from lastComplete, and GetNextBitfileId does not follow it to another
    // volume.
    c->curBitfile = bitfileId;
    int damaged = 0;
    if (AfIsBitfileDamaged(c->txn, 0, bitfileId, v->poolId, &damaged) == 0 && damaged != 0) {
      OutputDamagedFiles(c->txn, bitfileId, v->name);
      TRACE(TR_OBJSET, "Skipping damaged bitfile %u.%u on volume %s(%d).\n", Hi(bitfileId), Lo(bitfileId), v->name,
            v->element.volId);
      continue;
    }
    // For an aggregate, the scan rests here until its remaining logical files have been handed
    // out.
    return Expand(c, bitfileId, out);
  }
}

// The lowest volume of the deferred list, taken out of it (null when the
// list is empty).
bfSetVolume* TakeLowestDeferred(BfBackupSetParms* c) {
  bfVolList* l = &c->deferred;
  if (l->buckets == nullptr || l->count == 0) return nullptr;
  // Asking for an element greater than the smallest possible id yields the lowest volume id in the
  // list.
  bfVolElement* found = bfFindElement(INT32_MIN, l, bfFindGreater);
  if (found == nullptr) return nullptr;
  bfVolListRemove(found, l);
  // The cast holds only while the list element is the first member of bfSetVolume. The caller
  // becomes the owner, as the volume is now in no list.
  return reinterpret_cast<bfSetVolume*>(found);
}

// Keeps the object asked for whose data waits on deferred volume `volId`:
// 0, or 83 when memory runs out.
int KeepDeferredObject(BfBackupSetParms* c, int32_t volId, uint64_t objId) {
  if (c->deferredObjCount == c->deferredObjRoom) {
    // The room doubles when it is used up: 16, 32, 64 and so on. If memory runs out, the old array
    // and its entries stay as they were.
    const int32_t room = c->deferredObjRoom == 0 ? 16 : c->deferredObjRoom * 2;
    auto* grown = static_cast<BfDeferredObject*>(PK_ALLOC(sizeof(BfDeferredObject) * static_cast<size_t>(room)));
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfDeferredObject", static_cast<int>(sizeof(BfDeferredObject)) * room);
      return BF_NO_MEMORY;
    }
    if (c->deferredObjs != nullptr) {
      std::memcpy(grown, c->deferredObjs, sizeof(BfDeferredObject) * static_cast<size_t>(c->deferredObjCount));
      PK_FREE(c->deferredObjs);
    }
    c->deferredObjs = grown;
    c->deferredObjRoom = room;
  }
  c->deferredObjs[c->deferredObjCount++] = BfDeferredObject{volId, objId};
  return 0;
}

// The next deferred volume that may still be read, taken out of the
// deferred list (null when none is left). A deferred volume that may no
// longer be read (made unavailable since it was deferred) is dropped: the
// objects asked for on it are left out, reported with message 3530 and
// counted.
bfSetVolume* TakeNextDeferred(BfBackupSetParms* c) {
  // Volumes are tried from the lowest id upwards. The one returned belongs to the caller, who must
  // put it in a list or free it.
  for (;;) {
    bfSetVolume* v = TakeLowestDeferred(c);
    if (v == nullptr) return nullptr;
    if (ssIsVolReadAllowed(c->txn, v->poolId, v->element.volId) != 0) return v;
    TRACE(TR_OBJSET, "Deferred volume %s(%d) may no longer be read.\n", v->name, v->element.volId);
    // Several requests may wait on the same volume, so the whole array is searched. The entries
    // can stay in it: the volume has left the deferred list, so they are not reported again.
    for (int32_t i = 0; i < c->deferredObjCount; ++i) {
      if (c->deferredObjs[i].volId != v->element.volId) continue;
      ReportLeftOut(c->txn, c->deferredObjs[i].objId, v->name, 3530, "unreadable");
      ++c->leftOut;
    }
    PK_FREE(v);
  }
}

// Removes a given element from a list (the element stays allocated).
void Unlink(bfVolList* l, bfVolElement* element) {
  // A list without buckets has had nothing added, so there is nothing to remove.
  if (l->buckets == nullptr) return;
  bfVolListRemove(element, l);
}

// Makes a cleared volume entry that is in no list yet; the caller must file it or free it. If the
// name can't be found, a placeholder is used, as the name serves only messages. Returns null,
// after a message, when memory runs out.
bfSetVolume* NewVolume(BfBackupSetParms* c, int32_t volId, int32_t poolId) {
  auto* v = static_cast<bfSetVolume*>(PK_ALLOC(sizeof(bfSetVolume)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfSetVolume)));
    return nullptr;
  }
  std::memset(v, 0, sizeof *v);
  v->element.volId = volId;
  v->poolId = poolId;
  if (ssGetVolName(c->txn, volId, v->name) != 0) std::snprintf(v->name, sizeof v->name, "%s", "** Unknown **");
  return v;
}

// Starts a volume: the volume of `volId` (0: the next deferred one in the
// residual pass). 0 and the first bitfile to write, 1 no more work, or a
// code.
int NeedMoreWork(BfBackupSetParms* c, int32_t volId, uint64_t* out, bool* unreadable = nullptr) {
  *out = 0;
  if (unreadable != nullptr) *unreadable = false;
  // Cleared first, so that an early return leaves no volume current and the next call does not
  // resume a scan that is over.
  c->curVol = nullptr;
  DropLogicalFiles(c);
  TRACE(TR_OBJSET, "Getting more work: volume %d, bitfile, %u.%u, residual state? %c\n", volId, Hi(c->curBitfile),
        Lo(c->curBitfile), c->residual != 0 ? 'Y' : 'N');
  bfSetVolume* v = nullptr;
  bool owned = false;  // v belongs to no list yet
  if (volId != 0) {
    int32_t poolId = 0;
    if (ssGetVolPoolId(volId, &poolId) != 0) {
      OUT_DIAG("Unable to find the storage pool of volume %d.~", volId);
      return BF_INTERNAL;
    }
    bool useNext = false;
    // In the normal pass, a volume that can't be used ends the request with 1. In the residual
    // pass, the work goes on with the next deferred volume instead.
    if (ssIsVolReadAllowed(c->txn, poolId, volId) == 0) {
      TRACE(TR_OBJSET, "Volume %d may not be read.\n", volId);
      if (unreadable != nullptr) *unreadable = true;
      if (c->residual == 0) return 1;
      useNext = true;
    } else if (bfFindElement(volId, &c->processed, 0) != nullptr) {
      TRACE(TR_OBJSET, "Volume %d has already been processed.\n", volId);
      if (c->residual == 0) return 1;
      useNext = true;
    } else if (c->residual != 0) {
      // In the residual pass, the volume on which a spanned bitfile ended is taken ahead of lower
      // ids if it is still waiting. Otherwise the lowest deferred volume comes next.
      bfVolElement* d = bfFindElement(volId, &c->deferred, 0);
      if (d != nullptr) {
        TRACE(TR_OBJSET, "Selecting spanned-in copy pool volume for processing.\n");
        Unlink(&c->deferred, d);
        v = reinterpret_cast<bfSetVolume*>(d);
        owned = true;
      } else {
        useNext = true;
      }
    } else {
      // The volume may have been deferred by an earlier request. That entry is then reused, still
      // in its list, so the volume is not listed twice.
      v = reinterpret_cast<bfSetVolume*>(bfFindElement(volId, &c->deferred, 0));
      if (v == nullptr) {
        v = NewVolume(c, volId, poolId);
        if (v == nullptr) return BF_NO_MEMORY;
        owned = true;
      }
    }
    if (useNext) {
      v = TakeNextDeferred(c);
      if (v == nullptr) return 1;
      owned = true;
    }
  } else {
    if (c->residual == 0) return 1;
    v = TakeNextDeferred(c);
    if (v == nullptr) return 1;
    owned = true;
  }
  // Copy pools have negative pool ids. Their volumes are put aside until the residual pass; one
  // that is already in the deferred list just stays there.
  if (v->poolId < 0 && c->residual == 0) {
    if (owned) {
      TRACE(TR_OBJSET, "Volume %s(%d) in copy pool %d will be processed later.\n", v->name, v->element.volId,
            v->poolId);
      bfVolListAdd(&v->element, &c->deferred);
    }
    return 1;
  }
  if (!owned) Unlink(&c->deferred, &v->element);
  TRACE(TR_OBJSET, "Volume %s(%d) in poolId %d selected for processing.\n", v->name, v->element.volId, v->poolId);
  // The volume is marked as processed before it is read, so that later requests and chains of
  // spanned bitfiles do not start it again. The processed list owns it from here on, and curVol
  // only points at it.
  if (bfVolListAdd(&v->element, &c->processed) != 0) {
    PK_FREE(v);
    return BF_INTERNAL;
  }
  c->curVol = v;
  c->scanStart = c->scanOffset = 0;
  // Reading starts at the front of the volume, so the bitfile returned need not be the one that
  // led here.
  int rc = ScanVolume(c, true, out);
  if (rc == 1) c->curVol = nullptr;
  return rc;
}

// The next logical file to write: 0 and its id, 1 no more work for this
// request, or a code.
int GetNextBitfileId(BfBackupSetParms* c, uint64_t* id) {
  // Work is taken in a fixed order: the pending files of an aggregate, then the rest of the
  // current volume, and only then the requested id or the deferred volumes. The caller passes the
  // requested id on the first call and 0 afterwards.
  if (c->logNext < c->logCount) {
    if (*id != 0) {
      OUT_DIAG("Non-zero logBfIdP %u.%u~", Hi(*id), Lo(*id));
      return BF_INTERNAL;
    }
    *id = c->logIds[c->logNext++];
    return 0;
  }
  if (c->curVol != nullptr) {
    DropLogicalFiles(c);
    TRACE(TR_OBJSET, "Setting up to get next bitfile from volume %s(%d).\n", c->curVol->name,
          c->curVol->element.volId);
    int rc = ScanVolume(c, false, id);
    if (rc != 1) return rc;
    TRACE(TR_OBJSET, "Checking to see if bitfile %u.%u spans volumes.\n", Hi(c->curBitfile), Lo(c->curBitfile));
    // If the last bitfile on this volume was written completely and has several segments, the
    // volume of its last segment is the next to read. With segments on volumes 12 and 15, the end
    // of 12 leads to 15, where the scan passes over the tail already written. If the lookup fails,
    // next stays 0.
    int32_t next = 0;
    if (c->curBitfile != 0 && c->curBitfile == c->lastComplete) {
      afBitfile* b = nullptr;
      if (AfGetBitfileAttr(c->txn, c->curVol->poolId, 0, c->curBitfile, &b) == 0 && b != nullptr) {
        if (b->numCatSegs > 1 && b->catSegs != nullptr) next = b->catSegs[b->numCatSegs - 1].volId;
        AfFreeBitfile(b);
      }
    }
    return NeedMoreWork(c, next, id);
  }
  if (c->residual == 0) {
    // A request for an object on disk ends here on the second round, since WriteObjects has set
    // the id to 0 and no volume is current.
    if (*id == 0) return 1;
    TRACE(TR_OBJSET, "Setting up search using bitfile %u.%u.\n", Hi(*id), Lo(*id));
    uint64_t aggId = 0, length = 0;
    uint8_t order[BF_RTRV_ORDER_SIZE]{};
    int onDisk = 0;
    int rc = bfGetRtrvInfo(c->txn, 0, *id, 0, &aggId, &length, order, &onDisk);
    if (rc != 0) return rc;
    if (onDisk == 0) {
      // The retrieve order names the best copy, one on a readable volume
      // when any exists: when even that volume may not be read, no copy of
      // the object can be, and the set leaves it out, reported and counted.
      const int32_t volId = bfOrderVolume(order);
      // Kept for the reports below, because NeedMoreWork overwrites the id with the first bitfile
      // found on the volume.
      const uint64_t requested = *id;
      *id = 0;
      bool unreadable = false;
      rc = NeedMoreWork(c, volId, id, &unreadable);
      if (rc == 1 && unreadable) {
        char volName[sizeof(bfSetVolume::name)];
        if (ssGetVolName(c->txn, volId, volName) != 0) std::snprintf(volName, sizeof volName, "%s", "** Unknown **");
        TRACE(TR_OBJSET, "Skipping bitfile %u.%u, no readable copy (volume %s(%d)).\n", Hi(requested),
              Lo(requested), volName, volId);
        ReportLeftOut(c->txn, requested, volName, 3530, "unreadable");
        ++c->leftOut;
      } else if (rc == 1 && bfFindElement(volId, &c->deferred, 0) != nullptr) {
        // Written in the residual pass, unless the volume can no longer be
        // read by then.
        rc = KeepDeferredObject(c, volId, requested);
        if (rc == 0) rc = 1;
      }
      return rc;
    }
    // Pool and damage are looked up for the stored bitfile, which is the aggregate if the object
    // lies in one.
    const uint64_t key = aggId != 0 ? aggId : *id;
    uint64_t found = 0;
    int32_t poolId = 0;
    int damaged = 0;
    if (DfGetPrimaryPool(c->txn, 0, &key, 1, &found, &poolId) == 0 &&
        DfIsBitfileDamaged(c->txn, 0, key, poolId, &damaged) == 0 && damaged != 0) {
      OutputDamagedFiles(c->txn, key, "<DISK>");
      TRACE(TR_OBJSET, "Skipping damaged disk bitfile %u.%u.\n", Hi(key), Lo(key));
      return 1;
    }
    // An object stored by itself goes back with its id unchanged. For an aggregate, all its
    // logical files are offered, starting with the first, and the inventory decides on each.
    if (aggId == 0) return 0;
    return Expand(c, aggId, id);
  }
  TRACE(TR_OBJSET, "Ready to process residual copy pool volumes.\n");
  return NeedMoreWork(c, 0, id);
}

// Writes the objects reachable from `id` (action 1) or on the deferred
// volumes (action 2).
int WriteObjects(BfBackupSetParms* c, uint64_t id, void* record) {
  // One round writes one object: its verb, the framed data and the end verb, then its entry for
  // the table of contents. Code 1 from GetNextBitfileId is the normal end and becomes 0.
  for (;;) {
    int rc = GetNextBitfileId(c, &id);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    int32_t verbLength = 0;
    int include = 0;
    // The inventory decides whether the object belongs in the set and, if so, supplies the verb
    // and its length. This check is needed because volumes and aggregates also bring up objects
    // that nobody asked for.
    rc = gInventory.includeObjInSet(record, Lo(id), Hi(id), c->objVerb, &verbLength, &include);
    if (rc != 0) return rc;
    if (include == 0) {
      TRACE(TR_OBJSET, "NOT including bitfile %d.%d in backupset.\n", Hi(id), Lo(id));
      // GetNextBitfileId refuses a non-zero id while files of an aggregate are pending, so the id
      // is cleared before each new round.
      id = 0;
      continue;
    }
    if ((rc = WriteObjSetStream(c, c->objVerb, verbLength)) != 0) return rc;
    bf::BeginObjectData(c, id);
    rc = bfRtrv(c->bfSession, id, 0, 0, 0, 0, 0, bf::SendObjSetData, c);
    // Looked at before the retrieve's own code: when the callback failed, the cause is the output,
    // and WriteObjSetStream has already given the message.
    if (c->writeRc != 0) return c->writeRc;
    int completion = 0;
    // Three outcomes keep the run going: complete, missing and partial. The object's verb is
    // already written by then, so it still gets an end verb that records the outcome. The other
    // codes end the run.
    switch (rc) {
      case 0: completion = BF_SET_DATA_COMPLETE; break;
      case 1:
      case 4: completion = BF_SET_DATA_MISSING; break;
      case 11:
      case 25:
      case 26:
        outMsgf(3521, c->requestName, Hi(id), Lo(id));
        completion = BF_SET_DATA_PARTIAL;
        break;
      case 5: case 6: outMsgf(3523, c->requestName); break;
      case 8: outMsgf(3524, c->requestName); break;
      case 14: case 15: outMsgf(3525, c->requestName); break;
      case 16: outMsgf(3512, c->requestName); break;
      case 18: outMsgf(3518, c->requestName); break;
      case 83: case 84: outMsgf(3519, c->requestName); break;
      case 88: outMsgf(2185, c->requestName); break;
      case 87:
        OUT_DIAG("Return code %d encountered in writing object %d.%d to backupset stream.~", rc, Hi(id), Lo(id));
        outMsgf(3520, c->requestName);
        break;
      case 10: break;
      default:
        OUT_DIAG("Unknown result code (%d) from bfRtrv.~", rc);
        outMsgf(3520, c->requestName);
        return BF_INTERNAL;
    }
    // This list must match the cases above that set a completion. A code added in only one of the
    // two places would either stop the run or write an end verb with the wrong outcome.
    if (rc != 0 && rc != 1 && rc != 4 && rc != 11 && rc != 25 && rc != 26) {
      TRACE(TR_OBJSET, "Error writing bitfile %d.%d to backupset.\n", Hi(id), Lo(id));
      return rc;
    }
    if ((rc = bf::EndObjectData(c, completion)) != 0) return rc;
    // The bitfile on the volume is noted, not the logical file, because the test for spanning in
    // GetNextBitfileId compares it with curBitfile.
    if (completion == BF_SET_DATA_COMPLETE) c->lastComplete = c->curBitfile;
    bfEndRetrieveGroup(c->bfSession);
    // The size recorded is that of the data verbs with their headers; the object's own verb and
    // the end verb are not in it.
    rc = gInventory.recordObjInTOC(record, c->objVerb, verbLength, Lo(c->byteCount), Hi(c->byteCount));
    if (rc != 0) return rc;
    id = 0;
  }
}

// Gives the message for a failed open and returns the code as it came. Unlike in
// WriteObjSetStream, an unknown code is not turned into BF_INTERNAL.
int OpenFailure(BfBackupSetParms* c, int rc) {
  switch (rc) {
    case BF_SD_NO_VOLUMES: outMsgf(3516, c->requestName); return rc;
    case BF_SD_WRITE_ERROR: outMsgf(3513, c->requestName); return rc;
    case BF_SD_DEVICE: outMsgf(3514, c->requestName); return rc;
    case BF_SD_UNAVAILABLE: outMsgf(3517, c->requestName); return rc;
    case BF_SD_NO_MOUNT_POINT: outMsgf(3512, c->requestName); return rc;
    case BF_SD_CANCELLED: outMsgf(3518, c->requestName); return rc;
    case BF_SD_BAD_VOLNAME: outMsgf(3511, c->requestName); return rc;
    case BF_SD_VOL_IN_USE: outMsgf(3515, c->requestName); return rc;
    case BF_SD_NO_CLASS: outMsgf(3509, c->requestName, c->devClass); return rc;
    case BF_SD_DISK_CLASS: outMsgf(3510, c->requestName); return rc;
    case BF_NO_MEMORY: outMsgf(3519, c->requestName); return rc;
    default:
      OUT_DIAG("Return code %d encountered in opening backupset stream.~", rc);
      outMsgf(3520, c->requestName);
      return rc;
  }
}

}  // namespace

// Creates the context, opens the output stream and writes the set header. The context is handed
// back before any error is tested, so after a failure the caller can still pass it to
// bfCloseObjectSet, which releases it and closes a stream that was opened.
int bfInitObjSet(int32_t processNumber, const unsigned char* headerVerb, int32_t headerLength,
                 const char* deviceClass, slist volumes, int scratch, void* bfSession, void** setContext) {
  if (setContext == nullptr) return BF_INTERNAL;
  *setContext = nullptr;
  BfBackupSetParms* c = nullptr;
  int rc = bf::CreateBackupSetParm(&c);
  *setContext = c;
  if (rc != 0) return rc;
  c->requestName = kWriteRequest;
  std::snprintf(c->devClass, sizeof c->devClass, "%s", deviceClass != nullptr ? deviceClass : "");
  c->volumes = volumes;
  c->scratch = scratch != 0 ? 1 : 0;
  c->bfSession = bfSession;
  c->eventKey = processNumber;
  // The buffer is as large as the longest piece WriteObjSetStream accepts; the inventory fills it
  // with each object's verb.
  c->objVerb = static_cast<unsigned char*>(PK_ALLOC(BF_SET_IO_SIZE));
  if (c->objVerb == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objInsNormVerb", BF_SET_IO_SIZE);
    return BF_NO_MEMORY;
  }
  // Registered before the stream is opened, so that an event during the open already finds its
  // handler.
  bfRegisterEventFunc(bfSession, bf::BfMediaEvent, processNumber, c);
  rc = bfOpenOutputSdStream(bfSession, c->devClass, volumes, c->scratch, 7, nullptr, 0, &c->stream);
  if (rc != 0) {
    // With no stream set, bfWriteObjectSet refuses the context and bfCloseObjectSet does not try
    // to close one.
    c->stream = nullptr;
    return OpenFailure(c, rc);
  }
  if (headerVerb == nullptr || headerLength < BF_SET_HEADER_FIXED) {
    OUT_DIAG("Invalid backup set header of %d bytes.~", headerLength);
    return BF_INTERNAL;
  }
  return WriteObjSetStream(c, headerVerb, headerLength);
}

// Each action accepts only its own arguments and refuses the rest before anything is written: a
// verb without an id for an object with no data, an id alone for a bitfile, nothing for the
// residual pass, and a record alone for the table of contents.
int bfWriteObjectSet(void* setContext, int action, const unsigned char* verb, const unsigned char* tocRecord,
                     int32_t length, uint32_t valueLow, uint32_t valueHigh, uint64_t* bytesWritten,
                     void* callerRecord) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  auto* c = static_cast<BfBackupSetParms*>(setContext);
  // Joins the two halves: a high value of 1 and a low value of 2 give 0x0000000100000002.
  const uint64_t id = (static_cast<uint64_t>(valueHigh) << 32) | valueLow;
  if (c == nullptr || (c->stream == nullptr && c->writer == nullptr)) {
    OUT_DIAG("Invalid backup set context.~");
    return BF_INTERNAL;
  }
  switch (action) {
    // An object with no stored data still gets an end verb, with id 0 and its own completion code,
    // so each object verb in the set is closed the same way.
    case BF_OBJSET_NO_BITFILE: {
      if (verb == nullptr) {
        OUT_DIAG("Invalid objInsNormPtr for action bfActNoBitfile.~");
        return BF_INTERNAL;
      }
      if (id != 0) {
        OUT_DIAG("Invalid bfId %u.%u for action bfActNoBitfile.~", valueHigh, valueLow);
        return BF_INTERNAL;
      }
      if (tocRecord != nullptr) {
        OUT_DIAG("Invalid tocPtr for action bfActNoBitfile.~");
        return BF_INTERNAL;
      }
      int rc = WriteObjSetStream(c, verb, length);
      if (rc != 0) return rc;
      unsigned char end[BF_END_FRAMED_LENGTH];
      bf::BuildFramedDataHeader(end, 0, VB_EndFramedData, BF_SET_NO_DATA);
      return WriteObjSetStream(c, end, BF_END_FRAMED_LENGTH);
    }
    case BF_OBJSET_BITFILE:
    case BF_OBJSET_FLUSH: {
      if (verb != nullptr) {
        OUT_DIAG("Invalid objInsNormPtr for action %d.~", action);
        return BF_INTERNAL;
      }
      // Zero can't stand for a bitfile here, because GetNextBitfileId reads it as a request
      // already dealt with.
      if (action == BF_OBJSET_BITFILE && id == 0) {
        OUT_DIAG("Invalid bfId %u.%u for action bfActBitfile.~", valueHigh, valueLow);
        return BF_INTERNAL;
      }
      if (action == BF_OBJSET_FLUSH && id != 0) {
        OUT_DIAG("Invalid bfId %u.%u for action bfActResidual.~", valueHigh, valueLow);
        return BF_INTERNAL;
      }
      if (tocRecord != nullptr) {
        OUT_DIAG("Invalid tocPtr for action %d.~", action);
        return BF_INTERNAL;
      }
      // The switch to the residual pass is not undone, and requested ids are no longer looked up
      // after it. All bitfile requests must therefore come before this action.
      if (action == BF_OBJSET_FLUSH) c->residual = 1;
      TRACE(TR_OBJSET, "Received request to write objectset entry for bitfile %u.%u, action %d.\n", valueHigh,
            valueLow, action);
      return WriteObjects(c, id, callerRecord);
    }
    case BF_OBJSET_TOC:
      if (verb != nullptr) {
        OUT_DIAG("Invalid objInsNormPtr for action bfActTOC.~");
        return BF_INTERNAL;
      }
      if (id != 0) {
        OUT_DIAG("Invalid bfId %u.%u for action bfActTOC.~", valueHigh, valueLow);
        return BF_INTERNAL;
      }
      if (tocRecord == nullptr) {
        OUT_DIAG("Invalid tocPtr for action bfActTOC.~");
        return BF_INTERNAL;
      }
      return WriteObjSetStream(c, tocRecord, length);
    default:
      OUT_DIAG("Invalid action %d.~", action);
      return BF_INTERNAL;
  }
}

// Counts the objects left out because their volume could not be read; damaged ones are reported
// but not counted. Ask before bfCloseObjectSet, which frees the context.
int32_t bfObjSetLeftOut(void* setContext) {
  if (setContext == nullptr) return 0;
  return static_cast<BfBackupSetParms*>(setContext)->leftOut;
}

// Closes the stream, if one is open, and frees the context whatever the close returns, so the
// pointer must not be used again. A null context is accepted and gives 0.
int bfCloseObjectSet(void* setContext, slist* volumesWritten) {
  if (volumesWritten != nullptr) *volumesWritten = nullptr;
  auto* c = static_cast<BfBackupSetParms*>(setContext);
  if (c == nullptr) return 0;
  int rc = 0;
  if (c->stream != nullptr) {
    rc = bfCloseOutputSdStream(c->stream, 0, volumesWritten);
    c->stream = nullptr;
    switch (rc) {
      case 0: break;
      case BF_SD_WRITE_ERROR: outMsgf(3513, c->requestName); break;
      case BF_SD_DEVICE: outMsgf(3514, c->requestName); break;
      case BF_SD_UNAVAILABLE: outMsgf(3517, c->requestName); break;
      case BF_SD_VOL_IN_USE: outMsgf(3515, c->requestName); break;
      case BF_NO_MEMORY: outMsgf(3519, c->requestName); break;
      // An unknown close code is logged with its value and then replaced, so the caller sees
      // BF_INTERNAL.
      default:
        OUT_DIAG("Error %d encountered in closing backupset stream.~", rc);
        outMsgf(3520, c->requestName);
        rc = BF_INTERNAL;
    }
  }
  bf::FreeBackupSetParm(c);
  return rc;
}
