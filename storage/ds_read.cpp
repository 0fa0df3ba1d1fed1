// Disk segment reading: a segment's blocks in range order (primary range,
// then the overflow ranges by sequence), skipping whole blocks, and the
// deblocking of segments in the older workstation format. See
// storage/README.md ("Disk storage").
#include <atomic>
#include <cstdio>
#include <cstring>

#include "database/bd.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"

using namespace ds;

namespace {

// Hands a stored segment's bytes to a transaction in order: DsOpenSeg looks the segment up, claims
// its volume and loads the read position, DsReadSeg and DsSkipSeg move that position on, and
// DsCloseSeg gives the volume back. The position lives in the transaction's dsTxnDesc, so a
// transaction reads one segment at a time. GetBlocks turns the position into block numbers, with
// FillRanges loading overflow ranges as they are needed, and ReadBlocks does the transfer.
// Segments in the older format go through DsReadZeltSeg, which strips a header from each block in
// a buffer of its own. Volume lookups and UsageCount changes are made under Mutex().
constexpr uint32_t kZeltMagic = 0xD4C4C4C2;
// Segment data starts 31 bytes into a block of the older format, so a block carries at most
// DS_PAGE - 31 bytes of it.
constexpr int kZeltData = 31;

dsTxnDesc* Desc(ssTxnDesc* s) { return static_cast<dsTxnDesc*>(s->dsTxn); }

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// The caller's buffer must hold 24 bytes; the longest value has 20 digits and a terminator.
// Returning b lets the call stand inside a TRACE argument list, but two values in one TRACE need
// two buffers.
const char* Text64(uint64_t v, char* b) {
  std::snprintf(b, 24, "%llu", static_cast<unsigned long long>(v));
  return b;
}

// Gate for read, skip and close: past it, d and d->input can be used without further tests.
// DsOpenSeg sets rtrvOpen last, so a segment whose open failed is refused here.
int CheckOpen(dsTxnDesc* d) {
  if (d == nullptr) {
    OUT_DIAG("DS not participant in txn.~");
    return DS_INTERNAL;
  }
  if (d->rtrvOpen == 0) {
    OUT_DIAG("Segment not open for retrieval.~");
    return DS_INTERNAL;
  }
  if (d->input == nullptr) {
    OUT_DIAG("Input volume not assigned.~");
    return DS_INTERNAL;
  }
  return 0;
}

// The next DS.Overflow rows of the segment, at most 16: 0 or 22.
int FillRanges(ssTxnDesc* s, dsTxnDesc* d) {
  // Both indexes restart at 0, so this may run only when the cached ranges are used up; GetBlocks
  // sees to that. nextOverflowSeq carries on across calls: with 20 overflow ranges the first call
  // loads sequences 0 to 15 and the second 16 to 19. The result is 267 when the table does not
  // open.
  d->rangeIndex = d->rangesCached = 0;
  TableHandle* h = nullptr;
  if (ds::OpenTable(s->txn, kOverflow, &h) != 0) return DS_INTERNAL;
  while (d->rangesCached < DS_MAX_CACHED && d->nextOverflowSeq < d->rNumOverflow) {
    ColumnVector row[5]{};
    row[0] = tbInt32Column(d->rVolId);
    row[1] = tbInt32Column(d->rStart);
    row[2] = tbInt32Column(d->nextOverflowSeq);
    unsigned char buffer[128];
    if (tbFetch(h, row, buffer, sizeof buffer) != 0) {
      OUT_DIAG("Missing overflow range row.~");
      return DS_DAMAGED;
    }
    d->cachedStarts[d->rangesCached] = tbIntColumn(row[3], 0);
    d->cachedCounts[d->rangesCached] = tbIntColumn(row[4], 0);
    d->rangesCached += 1;
    d->nextOverflowSeq += 1;
  }
  return 0;
}

// The next `n` block numbers of the segment: 0 with all of them, 22 when
// the ranges run out (with `partial`, 0 and the count found in *found).
int GetBlocks(ssTxnDesc* s, dsTxnDesc* d, int n, int32_t* out, bool partial, int* found) {
  // Taking a number also moves the position, so the same block is not handed out twice. With a
  // primary range of 3 blocks at 100 and one overflow range of 2 at 500, asking for 5 gives 100,
  // 101, 102, 500, 501. A request for 0 blocks succeeds and changes nothing.
  int k = 0;
  while (k < n) {
    if (d->primaryRemaining > 0) {
      out[k++] = d->nextBlock++;
      d->primaryRemaining -= 1;
      continue;
    }
    if (d->rangeIndex < d->rangesCached) {
      // The cached counts are decremented in place, so a used-up range shows as 0 and is stepped
      // over here, as is a row stored with no blocks.
      if (d->cachedCounts[d->rangeIndex] <= 0) {
        d->rangeIndex += 1;
        continue;
      }
      out[k++] = d->cachedStarts[d->rangeIndex]++;
      d->cachedCounts[d->rangeIndex] -= 1;
      continue;
    }
    if (d->nextOverflowSeq < d->rNumOverflow) {
      int rc = FillRanges(s, d);
      if (rc != 0) return rc;
      continue;
    }
    if (partial) {
      // Tells the next FetchBlocks call that no blocks are left. Running short is normal for the
      // older format, which asks for a whole buffer of blocks whatever the segment still holds.
      d->blocksExhausted = 1;
      break;
    }
    OUT_DIAG("Expecting more disk overflow ranges.~");
    return DS_DAMAGED;
  }
  if (found != nullptr) *found = k;
  return 0;
}

// One read batch into the given pages: 0 or 30.
int ReadBlocks(dsVolDesc* v, const int32_t* blocks, int count, unsigned char* const* pages) {
  if (count == 0) return 0;
  for (int i = 0; i < count; ++i)
    TRACE(TR_DSRTRV, "Reading Volume %s(%d) Block[%d] = %d.\n", v->name, v->VolId, i, blocks[i]);
  int32_t status = 0;
  HaltGate();
  int rc = DiskIo(v, BD_READ, blocks, count, pages, &status);
  // Both must be 0: rc is the result of the call and status the batch's own word, and either one
  // can report the failure.
  if (rc == 0 && status == 0) return 0;
  // A second gate before the report: if the server began to halt during the transfer, the thread
  // stays here, and the error is neither printed nor returned.
  HaltGate();
  OUT_DIAG("Error on volume %s: execRc=%d, summaryRc=%d.~", v->name, rc, status);
  // Folds consecutive block numbers into one line each: blocks 10, 11, 12, 40 are reported as 3
  // blocks from 10 and 1 block from 40.
  for (int i = 0; i < count;) {
    int j = i + 1;
    while (j < count && blocks[j] == blocks[j - 1] + 1) ++j;
    OUT_DIAG("  --> Volume %s, Starting Logical Block %d, Blocks in Range %d.~", v->name, blocks[i], j - i);
    i = j;
  }
  return DS_READ_ERROR;
}

// How long a retrieval waits for a volume being varied on, and how often
// it looks (ms).
constexpr int kVaryOnWaitMs = 30000;
// With the 30000 ms limit, this makes at most 3000 looks at the volume before the open gives up.
constexpr int kVaryOnPollMs = 10;
std::atomic<int> gVaryOnWaits{0};

// When the volume's attributes cannot be read, the message still names it by number, for example
// "(7)". DsOpenSeg calls this after releasing the anchor mutex.
void ReportVolOffline(ssTxnDesc* s, int32_t volId) {
  char name[SS_VOL_NAME_SIZE] = {};
  int32_t poolId = 0, strategy = 0;
  if (SsGetVolAttr(s->txn, volId, name, &poolId, &strategy) != 0) std::snprintf(name, sizeof name, "(%d)", volId);
  outMsgf(1421, name);
}

// ---------------------------------------------------------------------------
// The older workstation format
// ---------------------------------------------------------------------------

int DsOpenZeltSeg(dsTxnDesc* d) {
  // Tries for a buffer of 8 blocks and falls back to a single page when memory is short; reading
  // then still works, one block per transfer. deblockCapacity records which of the two was
  // obtained.
  d->deblock = static_cast<unsigned char*>(PK_ALLOC(DS_STAGING_SLOTS * DS_PAGE));
  d->deblockCapacity = DS_STAGING_SLOTS;
  if (d->deblock == nullptr) {
    d->deblock = static_cast<unsigned char*>(pkAllocPage());
    d->deblockCapacity = 1;
  }
  if (d->deblock == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ZELT deblock buffer", DS_PAGE);
    d->deblockCapacity = 0;
    return DS_MEMORY;
  }
  // An index equal to the capacity means that no slot holds data, so the first read goes straight
  // to FetchBlocks.
  d->currentBlock = d->deblockCapacity;
  d->blocksExhausted = 0;
  d->blockSeq = 0;
  return 0;
}

void DsCloseZeltSeg(dsTxnDesc* d) {
  if (d->deblock != nullptr) {
    // A capacity of 1 marks the page from pkAllocPage, and other capacities the PK_ALLOC block.
    // Each must go back to the allocator it came from.
    if (d->deblockCapacity == 1) pkFreePage(d->deblock);
    else PK_FREE(d->deblock);
  }
  d->deblock = nullptr;
  d->deblockCapacity = 0;
  d->zelt = 0;
}

unsigned char* Slot(dsTxnDesc* d, int i) { return d->deblock + static_cast<size_t>(i) * DS_PAGE; }

// Refills the whole deblock buffer and checks every block's header before a byte of it is handed
// out. Call it only when all slots are consumed, as it overwrites them from slot 0.
int FetchBlocks(ssTxnDesc* s, dsTxnDesc* d) {
  if (d->blocksExhausted != 0) {
    OUT_DIAG("Missing data blocks.");
    return DS_DAMAGED;
  }
  int32_t blocks[DS_STAGING_SLOTS];
  int found = 0;
  int rc = GetBlocks(s, d, d->deblockCapacity, blocks, true, &found);
  if (rc != 0) return rc;
  unsigned char* pages[DS_STAGING_SLOTS];
  for (int i = 0; i < found; ++i) pages[i] = Slot(d, i);
  if ((rc = ReadBlocks(d->input, blocks, found, pages)) != 0) return rc;
  for (int i = 0; i < found; ++i) {
    unsigned char* b = Slot(d, i);
    uint32_t magic, seq, lo, hi;
    uint16_t count;
    std::memcpy(&magic, b, 4);
    std::memcpy(&count, b + 4, 2);
    std::memcpy(&lo, b + 8, 4);
    std::memcpy(&hi, b + 12, 4);
    std::memcpy(&seq, b + 24, 4);
    if (magic != kZeltMagic) {
      OUT_DIAG("Invalid ZELT block magic number.~");
      return DS_DAMAGED;
    }
    // Blocks are numbered from 1 without gaps across the whole segment. blockSeq starts at 0 and
    // holds the last number accepted, so a block that is missing, repeated or out of order stops
    // the read.
    if (static_cast<uint32_t>(d->blockSeq) + 1 != seq) {
      OUT_DIAG("Invalid ZELT block seqence number.~");
      return DS_DAMAGED;
    }
    // A count beyond the block's data area is damage, never a longer copy.
    if (count > DS_PAGE - kZeltData) {
      OUT_DIAG("Invalid ZELT block data count %d.~", count);
      return DS_DAMAGED;
    }
    if (s->transferType == 2 && (lo != s->segGroupId.lo || hi != s->segGroupId.hi)) {
      OUT_DIAG("Invalid ZELT repository id number.~");
      return DS_DAMAGED;
    }
    d->blockSeq = static_cast<int32_t>(seq);
    // From here on bytes 6 and 7 of the buffered block serve as the read offset within its data,
    // which must start at 0 whatever the disk held there.
    std::memset(b + 6, 0, 2);
  }
  // Zeroes the count and offset of slots that received no block, so data left from the previous
  // fill cannot be read again; DsReadZeltSeg reports a count of 0 as a premature end.
  for (int i = found; i < d->deblockCapacity; ++i) std::memset(Slot(d, i) + 4, 0, 4);
  return 0;
}

// Copies from the buffered blocks, keeping the progress in each block's own header so that the
// next call resumes in mid-block. From a block with 100 bytes, a read of 30 leaves offset 30 and
// count 70. *got stays 0 unless the full amount was copied.
int DsReadZeltSeg(ssTxnDesc* s, dsTxnDesc* d, unsigned char* buffer, int32_t length, int32_t* got) {
  *got = 0;
  if (d->remaining == 0 || length <= 0) return 0;
  uint64_t want = static_cast<uint64_t>(length) < d->remaining ? static_cast<uint64_t>(length) : d->remaining;
  d->remaining -= want;
  uint64_t copied = 0;
  while (copied < want) {
    if (d->currentBlock >= d->deblockCapacity) {
      int rc = FetchBlocks(s, d);
      if (rc != 0) return rc;
      d->currentBlock = 0;
    }
    unsigned char* b = Slot(d, d->currentBlock);
    uint16_t count, pos;
    std::memcpy(&count, b + 4, 2);
    std::memcpy(&pos, b + 6, 2);
    if (count == 0) {
      OUT_DIAG("Premature EOF on ZELT disk.~");
      return DS_DAMAGED;
    }
    if (static_cast<int>(pos) + count > DS_PAGE - kZeltData) {
      OUT_DIAG("Invalid ZELT block data count %d.~", count);
      return DS_DAMAGED;
    }
    uint64_t n = want - copied < count ? want - copied : count;
    std::memcpy(buffer + copied, b + kZeltData + pos, static_cast<size_t>(n));
    copied += n;
    pos = static_cast<uint16_t>(pos + n);
    count = static_cast<uint16_t>(count - n);
    std::memcpy(b + 4, &count, 2);
    std::memcpy(b + 6, &pos, 2);
    // Moves on as soon as a block is empty, so a count of 0 met at the top of the loop means a
    // block that brought no data.
    if (count == 0) d->currentBlock += 1;
  }
  *got = static_cast<int32_t>(want);
  return 0;
}

}  // namespace

namespace ds {
int VaryOnWaits() { return gVaryOnWaits.load(); }
}  // namespace ds

// Finds the segment's row, checks it against the caller's size, then claims the volume.
// DS_PREEMPTED means the row is gone or has another size, and DS_OFFLINE that the volume cannot be
// read now. rtrvOpen and input are set only when everything succeeded, and DsCloseSeg must follow
// before another open.
int DsOpenSeg(ssTxnDesc* s, int32_t volId, int32_t start, int32_t offset, HiLo64 size) {
  if (int rc = NotStarted("DsOpenSeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (d == nullptr) {
    d = DsAllocTxnDesc();
    if (d == nullptr) return DS_MEMORY;
    s->dsTxn = d;
  }
  if (d->rtrvOpen != 0) {
    OUT_DIAG("Segment already open for retrieval.~");
    return DS_INTERNAL;
  }
  if (d->input != nullptr) {
    OUT_DIAG("Input volume already assigned.~");
    return DS_INTERNAL;
  }
  d->rVolId = volId;
  d->rStart = start;
  d->rOffset = offset;
  d->remaining = U64(size);
  d->nextBlock = start;
  d->primaryRemaining = d->nextOverflowSeq = d->rNumOverflow = d->rangeIndex = d->rangesCached = 0;
  d->zelt = 0;
  d->tailOffset = d->tailLength = 0;
  char b[24], c[24];
  TRACE(TR_DSRTRV, "Opening disk segment for retrieval (VolId=%d, Start=%d, Offset=%d, Size=%s).\n", volId, start,
        offset, Text64(d->remaining, b));
  TableHandle* h = nullptr;
  ColumnVector row[6]{};
  if (ds::OpenSegmentKey(s->txn, volId, start, offset, &h, row) != 0) return DS_INTERNAL;
  unsigned char buffer[256];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    TRACE(TR_DSRTRV, "GetSegment: rc %d on fetch for segment info - returning SEGMENT_PREEMPTED.\n", rc);
    return DS_PREEMPTED;
  }
  int32_t primary = tbIntColumn(row[3], 0);
  // The size column comes in two 32-bit halves: high 1 and value 0 make 4294967296 bytes.
  uint64_t segSize = (static_cast<uint64_t>(row[5].high) << 32) | row[5].value;
  if (segSize != d->remaining) {
    TRACE(TR_DSRTRV,
          "Segment size mismatch.  segSize=%s, VolId=%d, Start=%d, Offset=%d, Size=%s, ZeltSeg=%s.\n",
          Text64(segSize, b), volId, start, offset, Text64(d->remaining, c), primary < 0 ? "True" : "False");
    return DS_PREEMPTED;
  }
  d->primaryRemaining = primary;
  d->rNumOverflow = tbIntColumn(row[4], 0);
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  // A volume whose vary-on is under way is waited for, bounded: the start
  // varies every disk volume on, each on a thread of its own, so a restore
  // can come before they are done (it then found the volume "not online"
  // and failed). Its vary-on leaves it online, or gone when it failed.
  for (int waited = 0; v != nullptr && v->State == DS_PENDING_ONLINE && waited < kVaryOnWaitMs;
       waited += kVaryOnPollMs) {
    pkReleaseMutex(Mutex());
    gVaryOnWaits.fetch_add(1);
    pkDelayThread(kVaryOnPollMs);
    pkAcquireMutex(Mutex());
    // Looked up again after each wait, because the descriptor may have been freed while the mutex
    // was released.
    v = DsFindVol(volId);
  }
  if (v != nullptr && v->State == DS_ONLINE) {
    // Counted under the same mutex hold that found the volume online, so its state cannot change
    // between the test and the claim by anyone who takes the mutex. DsCloseSeg takes the count
    // back.
    v->UsageCount += 1;
    d->input = v;
    pkReleaseMutex(Mutex());
    TRACE(TR_DSRTRV, "Disk volume %s(%d) acquired for retrieval.\n", v->name, volId);
    // A negative primary count marks the older format, and its absolute value is the number of
    // blocks: -12 means 12 blocks to be deblocked.
    if (d->primaryRemaining < 0) {
      d->primaryRemaining = -d->primaryRemaining;
      d->zelt = 1;
      if ((rc = DsOpenZeltSeg(d)) != 0) {
        // Undoes the claim, or the volume would stay counted as in use with no open segment left
        // to release it.
        pkAcquireMutex(Mutex());
        v->UsageCount -= 1;
        pkReleaseMutex(Mutex());
        d->input = nullptr;
        d->zelt = 0;
        return rc;
      }
    }
    d->rtrvOpen = 1;
    return 0;
  }
  pkReleaseMutex(Mutex());
  ReportVolOffline(s, volId);
  ssSession* session = s->session;
  if (session != nullptr &&
      (session->excludeDiskCount == 0 ||
       SsTestVolInList(volId, session->excludeDiskVols, session->excludeDiskCount) == 0)) {
    // Adds the volume to the session's list of excluded disk volumes, once only. The new array is
    // filled before the old one is freed, so a failed allocation leaves the session's list as it
    // was.
    auto* list = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(session->excludeDiskCount + 1)));
    if (list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "offline vol list",
              static_cast<int>(sizeof(int32_t) * (session->excludeDiskCount + 1)));
      return DS_MEMORY;
    }
    if (session->excludeDiskCount > 0)
      std::memcpy(list, session->excludeDiskVols, sizeof(int32_t) * static_cast<size_t>(session->excludeDiskCount));
    list[session->excludeDiskCount] = volId;
    if (session->excludeDiskVols != nullptr) PK_FREE(session->excludeDiskVols);
    session->excludeDiskVols = list;
    session->excludeDiskCount += 1;
  }
  return DS_OFFLINE;
}

// Returns the smaller of length and what remains of the segment, first from the kept tail page,
// then from disk. Whole blocks go straight into the caller's buffer, and only a partial last block
// passes through tailPage. At the end of the segment the result is 0 with *got at 0.
int DsReadSeg(ssTxnDesc* s, unsigned char* buffer, int32_t length, int32_t* got) {
  *got = 0;
  if (int rc = NotStarted("DsReadSeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (int rc = CheckOpen(d); rc != 0) return rc;
  if (d->zelt != 0) return DsReadZeltSeg(s, d, buffer, length, got);
  if (d->remaining == 0 || length <= 0) return 0;
  dsVolDesc* v = d->input;
  uint64_t want = static_cast<uint64_t>(length) < d->remaining ? static_cast<uint64_t>(length) : d->remaining;
  uint64_t done = 0;
  // The rest of a block a previous read handed out in part.
  if (d->tailLength > 0) {
    uint64_t n = want < static_cast<uint64_t>(d->tailLength) ? want : static_cast<uint64_t>(d->tailLength);
    std::memcpy(buffer, d->tailPage + d->tailOffset, static_cast<size_t>(n));
    d->tailOffset += static_cast<int32_t>(n);
    d->tailLength -= static_cast<int32_t>(n);
    done = n;
  }
  // After the tail is used, a request for two pages and 100 bytes gives full 2, part 100 and
  // blocks 3. If the tail covered the request, all three are 0 and the calls below do nothing.
  uint64_t full = (want - done) / DS_PAGE;
  uint64_t part = (want - done) % DS_PAGE;
  uint64_t blocks = full + (part != 0 ? 1 : 0);
  if (blocks > static_cast<uint64_t>(v->MaxTransfer)) {
    OUT_DIAG("Read batch size exceeds disk driver maximum.");
    return DS_INTERNAL;
  }
  TRACE(TR_DSRTRV, "Reading %d bytes (%d blocks) from disk %s(%d).\n", static_cast<int>(want - done),
        static_cast<int>(blocks), v->name, v->VolId);
  int32_t numbers[DS_MAX_ALLOC];
  int rc = GetBlocks(s, d, static_cast<int>(blocks), numbers, false, nullptr);
  if (rc != 0) return rc;
  if (part != 0 && d->tailPage == nullptr) {
    d->tailPage = static_cast<unsigned char*>(pkAllocPage());
    if (d->tailPage == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "disk read page buffer", DS_PAGE);
      return DS_MEMORY;
    }
  }
  unsigned char* pages[DS_MAX_ALLOC];
  for (uint64_t i = 0; i < full; ++i) pages[i] = buffer + done + i * DS_PAGE;
  // Overwriting the tail page is harmless: part is nonzero only when the request went beyond the
  // old tail, which is then used up.
  if (part != 0) pages[full] = d->tailPage;
  if ((rc = ReadBlocks(v, numbers, static_cast<int>(blocks), pages)) != 0) return rc;
  if (part != 0) {
    std::memcpy(buffer + done + full * DS_PAGE, d->tailPage, static_cast<size_t>(part));
    // The bytes of that block that belong to the segment and were not asked
    // for yet wait for the next read.
    uint64_t left = d->remaining - want;
    uint64_t inBlock = DS_PAGE - part;
    d->tailOffset = static_cast<int32_t>(part);
    // Limited by the end of the segment, so that filler after its last byte is not handed out.
    // With part 100 and 50 bytes of the segment left, the tail is 50 bytes, not the rest of the
    // page.
    d->tailLength = static_cast<int32_t>(left < inBlock ? left : inBlock);
  }
  d->remaining -= want;
  *got = static_cast<int32_t>(want);
  return 0;
}

int DsSkipSeg(ssTxnDesc* s, HiLo64 bytes) {
  if (int rc = NotStarted("DsSkipSeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (int rc = CheckOpen(d); rc != 0) return rc;
  uint64_t count = U64(bytes);
  if (d->remaining == 0) {
    OUT_DIAG("Input segment size is zero.");
    return DS_INTERNAL;
  }
  if (count > d->remaining) {
    OUT_DIAG("Segment size less than bytes to skip.");
    return DS_INTERNAL;
  }
  // Skipping moves by whole blocks, so it must also start on a block boundary; a pending tail
  // means the position is inside a block.
  if (count % DS_PAGE != 0 || d->tailLength > 0) {
    OUT_DIAG("Bytes to skip not multiple of disk block size.");
    return DS_INTERNAL;
  }
  char b[24], c[24];
  TRACE(TR_DSRTRV, "Skipping %s bytes (%s blocks) from disk %s(%d).\n", Text64(count, b), Text64(count / DS_PAGE, c),
        d->input->name, d->input->VolId);
  d->remaining -= count;
  // Transfers nothing: the block numbers are drawn from GetBlocks and dropped, which also loads
  // overflow ranges on the way. 150 blocks go in steps of 64, 64 and 22.
  for (uint64_t left = count / DS_PAGE; left > 0;) {
    int n = left > DS_MAX_ALLOC ? DS_MAX_ALLOC : static_cast<int>(left);
    int32_t numbers[DS_MAX_ALLOC];
    int rc = GetBlocks(s, d, n, numbers, false, nullptr);
    if (rc != 0) return rc;
    for (int i = 0; i < n; ++i)
      TRACE(TR_DSRTRV, "Skipping Volume %s(%d) Block[%d] = %d.\n", d->input->name, d->input->VolId, i, numbers[i]);
    left -= static_cast<uint64_t>(n);
  }
  return 0;
}

int DsCloseSeg(ssTxnDesc* s) {
  if (int rc = NotStarted("DsCloseSeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  // Closing with no segment open counts as success, so error paths may call this without knowing
  // how far the open came.
  if (CheckOpen(d) != 0) return 0;
  if (d->zelt != 0) DsCloseZeltSeg(d);
  TRACE(TR_DSRTRV, "Releasing disk volume %s(%d) after retrieval, segment closed.\n", d->input->name,
        d->input->VolId);
  pkAcquireMutex(Mutex());
  d->input->UsageCount -= 1;
  pkReleaseMutex(Mutex());
  d->input = nullptr;
  d->rtrvOpen = 0;
  // Only the tail's bytes are dropped. The page itself stays with the descriptor, and DsReadSeg
  // uses it again for the next segment.
  d->tailLength = d->tailOffset = 0;
  return 0;
}
