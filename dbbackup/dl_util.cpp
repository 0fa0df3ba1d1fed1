// The control record of a dump, unload or load, the record header of the
// dump stream and the byte-count format of its statistics.
#include <cstring>

#include "dbbackup/dl_int.h"
#include "dbbackup/ic_copy.h"
#include "kernel/out.h"

namespace {

// Returns a zero-filled block, or null after message 132, which carries the caller's line number.
// DlCreateRecord and DlFreeRecord rely on the zero fill: pointers and list heads not set yet read
// as null.
void* Allocate(size_t size, const char* what, int line) {
  void* p = PK_ALLOC(size);
  if (p == nullptr) {
    outMsgf(132, "dlutil.c", line, what, static_cast<int>(size));
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

}  // namespace

// The copy through memcpy lets p have any alignment; the bytes are taken in the machine's own
// order, as the other Get and Put helpers do.
uint16_t DlGet16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t DlGet32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void DlPut16(unsigned char* p, uint32_t v) {
  auto w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}
void DlPut32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Splits the value into 32-bit halves: 0x100000005 gives hi 1 and lo 5. DlFormatSize joins them
// again.
HiLo64 DlTo64(uint64_t v) {
  HiLo64 r{};
  r.lo = static_cast<uint32_t>(v & 0xFFFFFFFFu);
  r.hi = static_cast<uint32_t>(v >> 32);
  return r;
}

DlDumpParm* DlCreateRecord() {
  auto* parm = static_cast<DlDumpParm*>(Allocate(sizeof(DlDumpParm), "DL Parms", __LINE__));
  if (parm == nullptr) return nullptr;
  parm->fill = static_cast<unsigned char*>(Allocate(DL_BLOCK_SIZE, "input buffer", __LINE__));
  if (parm->fill != nullptr)
    parm->xfer = static_cast<unsigned char*>(Allocate(DL_BLOCK_SIZE, "tape buffer", __LINE__));
  // If the first buffer failed, the second was never tried and xfer is still null from the zero
  // fill, so only fill and the record can need freeing here.
  if (parm->fill == nullptr || parm->xfer == nullptr) {
    if (parm->fill != nullptr) PK_FREE(parm->fill);
    PK_FREE(parm);
    return nullptr;
  }
  parm->allTables = 1;
  std::strcpy(parm->tableName, "*");
  parm->scratch = 1;
  parm->numThreads = 2;
  parm->classId = -1;
  // Created only once every allocation has succeeded, so the failure path above has no mutex or
  // condition to destroy.
  pkCreateMutex(&parm->mutex);
  pkCreateCondition(&parm->readyCond);
  pkCreateCondition(&parm->requestCond);
  return parm;
}

// Accepts null. The record owns its buffers, volume arrays and both lists, so no thread may still
// use it or its mutex when this is called.
void DlFreeRecord(DlDumpParm* parm) {
  if (parm == nullptr) return;
  pkDestroyCondition(&parm->requestCond);
  pkDestroyCondition(&parm->readyCond);
  pkDestroyMutex(&parm->mutex);
  if (parm->volumes != nullptr) PK_FREE(parm->volumes);
  if (parm->volumesUsed != nullptr) PK_FREE(parm->volumesUsed);
  while (parm->smpList != nullptr) {
    // The link is read before its entry is freed.
    DlSmpEntry* next = parm->smpList->next;
    PK_FREE(parm->smpList);
    parm->smpList = next;
  }
  while (parm->objList != nullptr) {
    DlObjEntry* next = parm->objList->next;
    PK_FREE(parm->objList);
    parm->objList = next;
  }
  PK_FREE(parm->xfer);
  PK_FREE(parm->fill);
  PK_FREE(parm);
}

uint32_t DlBuildRecordHeader(DlDumpParm* parm, unsigned char* header, int length, int type) {
  DlPut32(header + DL_OFF_MAGIC, DL_MAGIC);
  header[DL_OFF_VERSION] = static_cast<unsigned char>(parm->consistent ? DL_VERSION_CONSISTENT : DL_VERSION_PLAIN);
  header[DL_OFF_TYPE] = static_cast<unsigned char>(type);
  DlPut16(header + 6, 0);
  DlPut32(header + DL_OFF_LENGTH, static_cast<uint32_t>(length));
  // Incremented before it is stored, so the first record of a new control record carries 1.
  parm->seq += 1;
  DlPut32(header + DL_OFF_SEQ, parm->seq);
  return parm->seq;
}

// The buffer needs room for length + DL_CHECK_SIZE bytes, and the header records that larger
// length. For a length of 100, the check value is written at offset 100.
int DlSealRecord(DlDumpParm* parm, unsigned char* record, int length, int type) {
  DlBuildRecordHeader(parm, record, length + DL_CHECK_SIZE, type);
  // Replaces the version set by DlBuildRecordHeader; this must precede the check, which covers the
  // header bytes too.
  record[DL_OFF_VERSION] =
      static_cast<unsigned char>(parm->consistent ? DL_VERSION_CONSISTENT_CHECKED : DL_VERSION_PLAIN_CHECKED);
  DlPut32(record + length, ic::StreamCheck(record, length));
  return length + DL_CHECK_SIZE;
}

char* DlFormatSize(char* buffer, HiLo64 bytes) {
  uint64_t value = (static_cast<uint64_t>(bytes.hi) << 32) | bytes.lo;
  int divisions = 0;
  // Divides at most twice, dropping remainders, and the count picks the message: 1024 stays 1024
  // with 23601, while 5000000 becomes 4882, then 4, with 23603.
  while (value > 1024 && divisions < 2) {
    value /= 1024;
    ++divisions;
  }
  outFmtMsgf(buffer, 23601 + divisions, static_cast<uint32_t>(value & 0xFFFFFFFFu));
  return buffer;
}

const char* WhichRecType(int type) {
  switch (type) {
    case DL_REC_HEADER:
      return "Header Record";
    case DL_REC_TRAILER:
      return "Trailer Record";
    case DL_REC_TABLE:
      return "Table Record";
    case DL_REC_BITVECTOR:
      return "Bit Vector Data Record";
    default:
      return "Unknown";
  }
}
