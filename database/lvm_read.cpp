// Volume manager page reads: the read modes, batch reads split into runs per
// copy set, the normal read that fails over between synchronised copies, the
// verifying read that keeps the newest version and rewrites the copies that
// differ, and the read-error thread that takes a failing copy offline.
// Requests to the disk servers are in database/lvm_disk_server.cpp.
// See database/README.md ("Disk servers, writes and reads").
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

namespace {

// Failed reads of runs after which a copy with a synchronised partner goes
// offline.
constexpr int kReadErrorLimit = 10;

// The content checks of lvmSetPageCheck, by logical volume.
std::atomic<const char* (*)(const void*)> gPageCheck[2] = {nullptr, nullptr};

// A null result means that the page passed or that no check applies. The data volume and the first
// log volume have a check of their own; pages of other volumes pass unchecked. The pointer is
// loaded once, so a change by lvmSetPageCheck cannot fall between the test and the call.
const char* PageCheck(int lvId, const void* page) {
  if (lvId != LVM_DB && lvId != LVM_LOG) return nullptr;
  const char* (*check)(const void*) = gPageCheck[lvId == LVM_DB ? 0 : 1].load();
  return check != nullptr ? check(page) : nullptr;
}

// A copy whose page failed the content check, named with the page.
void SayCopyDamaged(uint32_t page, const char* volume, const char* why) { outMsgf(7872, page, volume, why); }

std::atomic<int> gReadErrorThreads{0};

// The synchronised copy of the set, not yet tried, used least (or most)
// recently; on equal times the earlier slot.
LvmDiskDesc* ChooseCopy(const LvmCopyEntry* copy, LvmDiskDesc* const* tried, int nTried, bool leastRecent) {
  LvmDiskDesc* chosen = nullptr;
  for (int slot = 0; slot < LVM_MAX_COPIES; ++slot) {
    LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[slot]);
    if (disk == nullptr || disk->copyState != LVM_COPY_SYNCD) continue;
    bool wasTried = false;
    for (int k = 0; k < nTried; ++k) wasTried = wasTried || tried[k] == disk;
    if (wasTried) continue;
    if (chosen == nullptr) {
      chosen = disk;
      continue;
    }
    // With least recent use the copies take turns: of last uses 10 and 20 the first is chosen,
    // gets a new time from LvmNormalRead, and the next read goes to the other. The opposite
    // direction stays with the copy used last.
    int cmp = pkCmpTime(&disk->lastUse, &chosen->lastUse);
    if ((leastRecent && cmp < 0) || (!leastRecent && cmp > 0)) chosen = disk;
  }
  return chosen;
}

// Replaces bit 0 of the word by the check bit of the page: 6 becomes 7 if that bit is 1. Call it
// after LvmRestoreUserBits; before that, bit 0 of save word A holds the user bit of sector 0.
uint16_t WithCheckBit(uint16_t word, const unsigned char* page) {
  return static_cast<uint16_t>((word & ~1u) | (lvm::Get16(page + LVM_SAVE_A_OFFSET) & 1u));
}

// Allocated by StartReadErrorThread and freed by the thread, or by the starter if the thread
// cannot be started.
struct ReadErrorArgument {
  int32_t copyIndex;
  int32_t diskIndex;
};

// Decides anew, under the configuration latch and the exclusive latch of the copy set, whether the
// disk goes offline. Since the thread was started, a good read may have reset the error count or
// another such thread may have taken the disk offline. Nothing happens if the disk has left the
// set.
int LvmReadErrorThread(void* argument) {
  auto* arg = static_cast<ReadErrorArgument*>(argument);
  TRACE(TR_LVM, "LVM read error thread running; copy index = %d, disk index = %d.\n", static_cast<int>(arg->copyIndex),
        static_cast<int>(arg->diskIndex));
  pkAcquireMutex(&LVMV->mutex);
  AcquireXLatch(&LVMV->configLatch, &LVMV->mutex);
  LvmCopyEntry* copy = lvm::CopyInSlot(arg->copyIndex);
  if (copy != nullptr) {
    LvmCTXLatch(static_cast<int16_t>(arg->copyIndex));
    for (int slot = 0; slot < LVM_MAX_COPIES; ++slot) {
      if (copy->disks[slot] != arg->diskIndex) continue;
      LvmDiskDesc* disk = lvm::DiskInSlot(arg->diskIndex);
      if (disk == nullptr || disk->copyState != LVM_COPY_SYNCD || disk->readErrors <= kReadErrorLimit) break;
      if (LvmAltCopyAvailable(copy->index, disk->diskIndex)) {
        int16_t index = disk->diskIndex;
        lvm::ForceOfflineAfterErrors(&index, 1, true);
      } else {
        // Without an available partner the copy stays online, as no other could serve its pages.
        // The count starts over, so more than ten further failures are needed to come back here.
        disk->readErrors = 0;
      }
      break;
    }
    LvmCTUnlatch(static_cast<int16_t>(arg->copyIndex));
  }
  ReleaseXLatch(&LVMV->configLatch);
  pkReleaseMutex(&LVMV->mutex);
  PK_FREE(arg);
  // Comes last, after the latches and the mutex are released and the argument is freed, so a
  // thread no longer counted has nothing left to do with the volume manager.
  gReadErrorThreads.fetch_sub(1);
  return 0;
}

// A separate thread is needed because the normal reader holds the copy set's latch shared, while
// the thread takes it exclusively. A failure to start it is reported and otherwise ignored; the
// error count stays above the limit, so the next failed read tries again.
void StartReadErrorThread(int copyIndex, int diskIndex) {
  TRACE(TR_LVM, "Starting read error thread for copy index %d, disk index %d.\n", copyIndex, diskIndex);
  auto* arg = static_cast<ReadErrorArgument*>(PK_ALLOC(sizeof(ReadErrorArgument)));
  if (arg == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ErrDisk", 8);
    return;
  }
  arg->copyIndex = copyIndex;
  arg->diskIndex = diskIndex;
  // Raised before the start, so ReadErrorThreadsRunning also reports a thread that has not run
  // yet. The failure path below takes it back.
  gReadErrorThreads.fetch_add(1);
  int thread = -1;
  if (pkBeginNamedThread(LvmReadErrorThread, arg, nullptr, &thread, "LvmReadErrorThread") != 0) {
    OUT_DIAG("Unable to start LVM read error thread.~");
    gReadErrorThreads.fetch_sub(1);
    PK_FREE(arg);
    return;
  }
  pkDetachThread(thread);
}

// Takes the copy's disk latch; a halting volume manager holds the thread.
void LatchDisk(LvmDiskDesc* disk) {
  // Callers test copyState again afterwards, since the copy can go offline while this waits for
  // the latch.
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  lvm::ReleaseIfHalting(&disk, 1);
}

}  // namespace

int lvm::ReadErrorThreadsRunning() { return gReadErrorThreads.load(); }

// ===========================================================================
// Run reads
// ===========================================================================

int LvmNormalRead(int16_t copyIndex, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw) {
  // Reads the run from one copy and turns to another when the transfer or a check fails. The
  // caller holds the mutex and the latch of the copy set. After a failure all pages of the run are
  // read again from the next copy, into the same buffers, so a run comes whole from a single copy.
  LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
  if (copy == nullptr || entries == nullptr || physPages == nullptr || count < 1 || count > LVM_MAX_BATCH) {
    OUT_DIAG("Invalid read of %d pages from copy set %d.~", count, static_cast<int>(copyIndex));
    return LVM_READ_FAILED;
  }
  LvmLVDesc* lv = LvmGetLVPtr(copy->lvId);
  bool db = copy->lvId == LVM_DB;
  LvmDiskDesc* tried[LVM_MAX_COPIES];
  int nTried = 0;
  // The pages of the last copy that was read whole but failed the content
  // check: handed out when no other copy does better, so that the caller's
  // own check reports the damage.
  std::vector<unsigned char> damaged;
  std::vector<uint16_t> damagedBits;
  // ChooseCopy passes over the disks in tried, so none is entered twice and the array cannot
  // overflow. A copy that lost its synchronised state before it was latched is not entered; the
  // next round simply chooses again.
  for (;;) {
    bool leastRecent = lv != nullptr && lv->readMode == LVM_READ_NORMAL;
    LvmDiskDesc* disk = ChooseCopy(copy, tried, nTried, leastRecent);
    if (disk == nullptr) {
      if (!damaged.empty()) {
        for (int i = 0; i < count; ++i) {
          std::memcpy(entries[i].buffer, damaged.data() + static_cast<size_t>(i) * LVM_PAGE_SIZE, LVM_PAGE_SIZE);
          entries[i].checkBit = damagedBits[static_cast<size_t>(i)];
        }
        return LVM_OK;
      }
      if (copy->mirrorCount > 1) outMsgf(db ? 248 : 251, entries[0].page);
      return LVM_READ_FAILED;
    }
    // Set before waiting for the latch, so another reader that chooses meanwhile sees this copy as
    // just used and, in normal mode, prefers a partner.
    pkGetTime(&disk->lastUse);
    LatchDisk(disk);
    if (disk->copyState != LVM_COPY_SYNCD) {
      ReleaseXLatch(&disk->diskLatch);
      continue;
    }
    disk->request.count = 0;
    lvm::AppendOrders(disk, disk, entries, count, physPages, nullptr);
    int64_t start = lvm::InstrStart();
    int result = 0;
    if (disk->serverFlags & LVM_SERVER_STARTED) {
      // The reader, which holds the copy's latch, transfers itself rather
      // than handing the batch to the disk server and back.
      result = lvm::RunInline(disk, LVM_DISK_READ);
    } else {
      lvm::PostRequest(disk, LVM_DISK_READ);
      result = lvm::WaitRequest(disk);
    }
    lvm::ReleaseIfHalting(&disk, 1);
    lvm::SampleBatch(copy->lvId, start, count, false);
    bool failed = result != 0;
    if (failed) outMsgf(db ? 246 : 249, entries[0].page, physPages[0], disk->name);
    // A raw read skips this loop and the content check, so its pages come back with the stamp
    // still in them.
    for (int i = 0; i < count && !failed && !raw; ++i) {
      auto* page = static_cast<unsigned char*>(entries[i].buffer);
      uint32_t found = LvmGetPageAddr(page);
      // The trailer of a volume page holds its logical page number, unlike in the fixed area,
      // where it is the physical one. A difference means that the copy delivered some other page.
      if (found != entries[i].page) {
        outMsgf(db ? 207 : 209, disk->name, entries[i].page, physPages[i], found);
        failed = true;
      } else if (LvmRestoreUserBits(page, disk->sectorSize, disk->sectorsPerPage) != 0) {
        outMsgf(db ? 206 : 208, disk->name, entries[i].page, physPages[i]);
        failed = true;
      } else {
        entries[i].checkBit = WithCheckBit(entries[i].checkBit, page);
      }
    }
    // Pages read whole that fail the content check: another copy may hold
    // them sound.
    bool contentFailed = false;
    // Runs after the stamps are undone, because the check needs the page's own bytes. It goes on
    // after a bad page, so that all bad pages of the run are reported.
    for (int i = 0; i < count && !failed && !raw; ++i) {
      const char* why = PageCheck(copy->lvId, entries[i].buffer);
      if (why == nullptr) continue;
      SayCopyDamaged(entries[i].page, disk->name, why);
      contentFailed = true;
    }
    // The run is set aside because the next copy is read into the same buffers. A later copy that
    // fails the check too replaces it. The disk's error count is not raised, as the transfer
    // itself worked.
    if (contentFailed) {
      damaged.resize(static_cast<size_t>(count) * LVM_PAGE_SIZE);
      damagedBits.resize(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        std::memcpy(damaged.data() + static_cast<size_t>(i) * LVM_PAGE_SIZE, entries[i].buffer, LVM_PAGE_SIZE);
        damagedBits[static_cast<size_t>(i)] = entries[i].checkBit;
      }
      tried[nTried++] = disk;
      ReleaseXLatch(&disk->diskLatch);
      continue;
    }
    if (failed) {
      // Failures are counted while a partner can take over. The eleventh without a good run in
      // between starts the thread; one good run sets the count back to zero.
      if (LvmAltCopyAvailable(copyIndex, disk->diskIndex)) {
        ++disk->readErrors;
        if (disk->readErrors > kReadErrorLimit) StartReadErrorThread(copyIndex, disk->diskIndex);
      }
      tried[nTried++] = disk;
      ReleaseXLatch(&disk->diskLatch);
      continue;
    }
    disk->readErrors = 0;
    if (nTried > 0) outMsgf(db ? 247 : 250, entries[0].page, disk->name);
    ReleaseXLatch(&disk->diskLatch);
    return LVM_OK;
  }
}

// Reads the run from all synchronised copies, gives the caller the newest good version of a page
// and has it written over copies that are older, torn or damaged. The caller must hold the copy
// set latched exclusively, since copies are compared and rewritten here.
int ResyncRead(int16_t copyIndex, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw) {
  LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
  if (copy == nullptr || entries == nullptr || physPages == nullptr || count < 1 || count > LVM_MAX_BATCH) {
    OUT_DIAG("Invalid read of %d pages from copy set %d.~", count, static_cast<int>(copyIndex));
    return LVM_READ_FAILED;
  }
  bool db = copy->lvId == LVM_DB;
  LvmDiskDesc* taken[LVM_MAX_COPIES];
  int m = 0;
  for (int slot = 0; slot < LVM_MAX_COPIES; ++slot) {
    LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[slot]);
    if (disk == nullptr) continue;
    lvm::LatchNextCopy(disk, taken, m);
    if (disk->copyState != LVM_COPY_SYNCD) {
      ReleaseXLatch(&disk->diskLatch);
      continue;
    }
    disk->request.count = 0;
    taken[m++] = disk;
  }
  if (m == 0) {
    pkLogicAbort("syncdDisks > 0", __FILE__, __LINE__, "LVMREAD267");
    return LVM_READ_FAILED;
  }
  // Orders and stamps of all copies use the geometry of the first one, so the copies of a set have
  // to agree in it.
  const LvmDiskDesc* geometry = taken[0];

  // The first copy reads into the caller's buffers, the others into pages
  // of the pool.
  void* buffers[LVM_MAX_COPIES][LVM_MAX_BATCH];
  int pooled = 0;
  bool noMemory = false;
  for (int i = 0; i < count; ++i) buffers[0][i] = entries[i].buffer;
  for (int k = 1; k < m && !noMemory; ++k) {
    for (int i = 0; i < count; ++i) {
      buffers[k][i] = pkAllocPage();
      if (buffers[k][i] == nullptr) {
        noMemory = true;
        break;
      }
      ++pooled;
    }
  }
  auto freePool = [&]() {
    // Pool pages were taken copy by copy, so the number of a page gives its place: with 4 pages in
    // the run, p = 5 is page 1 of copy 2. This also holds after an allocation that stopped
    // halfway.
    for (int p = 0; p < pooled; ++p) pkFreePage(buffers[1 + p / count][p % count]);
    pooled = 0;
  };
  if (noMemory) {
    outMsgf(132, __FILE__, __LINE__, "Resync read page buffer", LVM_PAGE_SIZE);
    freePool();
    for (int k = m - 1; k >= 0; --k) ReleaseXLatch(&taken[k]->diskLatch);
    return LVM_NO_MEMORY;
  }

  for (int k = 0; k < m; ++k) lvm::AppendOrders(taken[k], geometry, entries, count, physPages, buffers[k]);
  int64_t start = lvm::InstrStart();
  if (m == 1 && (taken[0]->serverFlags & LVM_SERVER_STARTED)) {
    // One copy: read in this thread, which holds its latch.
    lvm::RunInline(taken[0], LVM_DISK_READ);
  } else {
    start = lvm::PostAndWaitAll(taken, m, LVM_DISK_READ);
  }
  lvm::ReleaseIfHalting(taken, m);
  lvm::SampleBatch(copy->lvId, start, count, false);

  bool runFailed = false;
  bool markedFailed[LVM_MAX_COPIES] = {false, false, false};
  int16_t listed[LVM_MAX_COPIES];
  int nListed = 0;
  // Lists a bad copy for going offline, unless no copy would be left.
  auto listCopy = [&](int k) {
    if (markedFailed[k]) return;
    // With two copies the first bad one is listed, as 0 + 1 < 2, and a second one makes the run
    // fail. With a single copy the run fails at once.
    if (nListed + 1 < m) {
      listed[nListed++] = taken[k]->diskIndex;
      markedFailed[k] = true;
    } else {
      runFailed = true;
    }
  };
  for (int k = 0; k < m && !runFailed; ++k) {
    if (taken[k]->request.result == 0) continue;
    outMsgf(db ? 246 : 249, entries[0].page, physPages[0], taken[k]->name);
    listCopy(k);
  }
  // The disks are released before the offline step and the rewriting below. The latch on the copy
  // set stays with the caller and keeps out others who latch the set.
  for (int k = m - 1; k >= 0; --k) ReleaseXLatch(&taken[k]->diskLatch);

  // best and fallback hold positions in taken, not disk indexes; -1 means that no copy has
  // qualified yet.
  int best[LVM_MAX_BATCH];
  uint64_t versions[LVM_MAX_COPIES][LVM_MAX_BATCH];
  bool partial[LVM_MAX_BATCH];
  // A copy whose page is whole but fails the content check is no candidate
  // while another copy passes it; the sound page is then written over it.
  bool damagedCopy[LVM_MAX_BATCH];
  int fallback[LVM_MAX_BATCH];
  for (int i = 0; i < count; ++i) {
    best[i] = -1;
    partial[i] = false;
    damagedCopy[i] = false;
    fallback[i] = -1;
  }
  if (!runFailed && !raw) {
    for (int i = 0; i < count && !runFailed; ++i) {
      for (int k = 0; k < m && !runFailed; ++k) {
        if (markedFailed[k]) continue;
        auto* page = static_cast<unsigned char*>(buffers[k][i]);
        uint32_t found = LvmGetPageAddr(page);
        // A wrong address counts against the whole copy: it is listed for going offline and its
        // remaining pages are passed over. A torn page, below, does not cost the copy its place.
        if (found != entries[i].page) {
          outMsgf(db ? 207 : 209, taken[k]->name, entries[i].page, physPages[i], found);
          listCopy(k);
          continue;
        }
        if (LvmRestoreUserBits(page, geometry->sectorSize, geometry->sectorsPerPage) != 0) {
          outMsgf(db ? 206 : 208, taken[k]->name, entries[i].page, physPages[i]);
          partial[i] = true;
          // For the first copy this is the caller's own buffer, so if no other copy is good, the
          // caller finds zeros there and not a half written page.
          if (!db) std::memset(page, 0, LVM_PAGE_SIZE);
          continue;
        }
        versions[k][i] = lvm::Get64(page);
        if (const char* why = PageCheck(copy->lvId, page); why != nullptr) {
          SayCopyDamaged(entries[i].page, taken[k]->name, why);
          damagedCopy[i] = true;
          if (fallback[i] < 0 || versions[k][i] > versions[fallback[i]][i]) fallback[i] = k;
          continue;
        }
        // On equal versions the earlier copy stays the best. With versions 7, 9 and 9 the second
        // copy wins, and the first is later found to be older and causes a rewrite.
        if (best[i] < 0 || versions[k][i] > versions[best[i]][i]) best[i] = k;
      }
      // Every whole copy failed the content check: the newest goes to the
      // caller as it is, whose own check reports it; nothing is rewritten.
      if (best[i] < 0 && fallback[i] >= 0) {
        best[i] = fallback[i];
        damagedCopy[i] = false;
      }
      if (!runFailed && best[i] < 0) runFailed = true;
    }
  }
  // Goes before the rewriting, so that LvmNormalWrite runs after the bad copies have been dealt
  // with.
  if (!runFailed && nListed > 0) lvm::ForceOfflineAfterErrors(listed, nListed, true);

  // A raw read returns the pages as the first copy holds them.
  if (!runFailed && !raw) {
    char number[24];
    for (int i = 0; i < count && !runFailed; ++i) {
      const auto* bestPage = static_cast<const unsigned char*>(buffers[best[i]][i]);
      entries[i].checkBit = WithCheckBit(entries[i].checkBit, bestPage);
      // Copy 0 was read straight into this buffer. The copying has to come before the rewriting,
      // which gets the caller's buffer.
      if (best[i] != 0) std::memcpy(entries[i].buffer, bestPage, LVM_PAGE_SIZE);
      bool rewrite = damagedCopy[i];
      for (int k = 0; k < m && !rewrite; ++k) {
        if (markedFailed[k]) continue;
        // partial is tested first because a torn copy has no entry in versions. One torn copy is
        // enough to have the page written again.
        rewrite = partial[i] || versions[k][i] < versions[best[i]][i];
      }
      if (!rewrite) continue;
      if (!LVMV->updateAllowed) {
        // A volume manager opened for reading keeps the copies as they are.
        TRACE(TR_LVM, "Copies of %s logical page %ld differ; not rewritten while updates are not allowed.\n",
              LvmGetLVName(copy->lvId), static_cast<long>(entries[i].page));
        continue;
      }
      uint64_t version = versions[best[i]][i];
      std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(version));
      TRACE(TR_LVM,
            "Resynchronizing copies of %s logical page %ld, high version id %s (%.8X %.8X),  physical page %ld, to "
            "copy set %d.\n",
            LvmGetLVName(copy->lvId), static_cast<long>(entries[i].page), number,
            static_cast<unsigned>(version >> 32), static_cast<unsigned>(version), static_cast<long>(physPages[i]),
            static_cast<int>(copyIndex));
      // The write gets an entry of its own, so anything it changes there stays out of the caller's
      // entry. The buffer is still the caller's.
      LvmBatchEntry one = entries[i];
      if (LvmNormalWrite(copyIndex, &one, 1, &physPages[i], 0) != LVM_OK) {
        runFailed = true;
        break;
      }
      if (partial[i] || damagedCopy[i]) outMsgf(db ? 260 : 261, entries[i].page);
    }
  }
  freePool();
  if (runFailed && copy->mirrorCount > 1) outMsgf(db ? 248 : 251, entries[0].page);
  return runFailed ? LVM_READ_FAILED : LVM_OK;
}

// ===========================================================================
// Batch reads and read modes
// ===========================================================================

int lvmBatchReadPages(int lvId, LvmBatchEntry* entries, int count, int raw) {
  if (lvm::CheckBatch(lvId, entries, count) != 0) return LVM_BAD_ARGUMENT;
  // TransferBatch is entered with the mutex held and gives it up itself, which is why there is no
  // release here. It hands the function below one run at a time, entries i up to but not including
  // j, all in one copy set.
  pkAcquireMutex(&LVMV->mutex);
  return lvm::TransferBatch(lvId, entries, count, false,
                            [&](LvmLVDesc* lv, int16_t copyIndex, int i, int j, const uint32_t* physPages) {
                              int rc = LVM_OK;
                              // A verifying read may rewrite copies and so needs the set for
                              // itself. A normal read changes none, so several can share the set's
                              // latch; the disk latch then orders their transfers.
                              if (lv->readMode == LVM_READ_VERIFY) {
                                LvmCTXLatch(copyIndex);
                                rc = ResyncRead(copyIndex, entries + i, j - i, physPages + i, raw);
                              } else {
                                LvmCTSLatch(copyIndex);
                                rc = LvmNormalRead(copyIndex, entries + i, j - i, physPages + i, raw);
                              }
                              LvmCTUnlatch(copyIndex);
                              return rc;
                            });
}

namespace {

// The advice of lvmWillNeedPages and lvmDontNeedPages to the copies that
// hold the pages.
void AdvisePages(int lvId, const LvmBatchEntry* entries, int count, bool willNeed) {
  // Advice is optional: a batch that fails the check is dropped, and the function below reports
  // success even where it does nothing, so that the remaining runs are still advised.
  if (lvm::CheckBatch(lvId, entries, count) != 0) return;
  pkAcquireMutex(&LVMV->mutex);
  // TransferBatch takes the entries as it hands them to a transfer; the
  // advice only reads them.
  auto* batch = const_cast<LvmBatchEntry*>(entries);
  lvm::TransferBatch(lvId, batch, count, false,
                     [&](LvmLVDesc*, int16_t copyIndex, int i, int j, const uint32_t* physPages) {
                       LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
                       if (copy == nullptr) return LVM_OK;
                       // A read takes one copy of a mirrored set, chosen as
                       // it is made: pages announced on the others would be
                       // read for nothing and stay cached.
                       if (willNeed) {
                         int synced = 0;
                         for (int slot = 0; slot < LVM_MAX_COPIES; ++slot) {
                           LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[slot]);
                           if (disk != nullptr && disk->copyState == LVM_COPY_SYNCD) ++synced;
                         }
                         if (synced != 1) return LVM_OK;
                       }
                       LvmCTSLatch(copyIndex);
                       for (int slot = 0; slot < LVM_MAX_COPIES && !LVMV->halting; ++slot) {
                         LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[slot]);
                         if (disk == nullptr || disk->copyState != LVM_COPY_SYNCD) continue;
                         LatchDisk(disk);
                         LvmDiskRequest& r = disk->request;
                         // The disk handle is used directly here, without a request to the disk
                         // server, so the disk must be open and its server not closing down.
                         if (disk->copyState == LVM_COPY_SYNCD && (disk->serverFlags & LVM_SERVER_DISK_OPEN) &&
                             !(disk->serverFlags & LVM_SERVER_TERMINATING)) {
                           r.count = 0;
                           lvm::AppendOrders(disk, disk, batch + i, j - i, physPages + i, nullptr);
                           int32_t handle = r.bdHandle;
                           bdBatchEntry* orders = r.orders;
                           int n = r.count;
                           // Handle, orders and count are taken while the mutex is held. It is
                           // then given up so that other work can go on during the calls; the disk
                           // latch keeps the request for this thread.
                           pkReleaseMutex(&LVMV->mutex);
                           for (int at = 0; at < n; at += BD_MAX_BATCH)
                             (willNeed ? bdWillNeed : bdDontNeed)(handle, orders + at,
                                                                  n - at < BD_MAX_BATCH ? n - at : BD_MAX_BATCH);
                           pkAcquireMutex(&LVMV->mutex);
                           r.count = 0;
                         }
                         ReleaseXLatch(&disk->diskLatch);
                       }
                       LvmCTUnlatch(copyIndex);
                       return LVM_OK;
                     });
}

}  // namespace

void lvmWillNeedPages(int lvId, const LvmBatchEntry* entries, int count) { AdvisePages(lvId, entries, count, true); }

// Reads the pages with one call for a copy set and gives up at the first obstacle instead of
// trying again. The caller then has to read the batch the usual way. By that time some buffers may
// be filled and some stamps undone, so their contents mean nothing after a failure.
int lvmReadPagesTogether(int lvId, LvmBatchEntry* entries, int count) {
  if (!lvm::LvIdValid(lvId) || LVMV == nullptr || entries == nullptr || count < 1) return LVM_READ_FAILED;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (lv == nullptr) {
    pkReleaseMutex(&LVMV->mutex);
    return LVM_READ_FAILED;
  }
  // The partitions, latched shared in ascending order as a batch read
  // latches them.
  std::vector<uint32_t> partitions(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    partitions[static_cast<size_t>(i)] = entries[i].page >> LVM_PARTITION_SHIFT;
    if (partitions[static_cast<size_t>(i)] >= static_cast<uint32_t>(lv->allocatedEntries) ||
        partitions[static_cast<size_t>(i)] >= static_cast<uint32_t>(lv->definedEntries)) {
      pkReleaseMutex(&LVMV->mutex);
      return LVM_READ_FAILED;
    }
  }
  std::sort(partitions.begin(), partitions.end());
  // A partition that holds several pages is latched once: partitions 5, 3, 5 become 3, 5. The
  // common ascending order keeps two batches from waiting for each other.
  partitions.erase(std::unique(partitions.begin(), partitions.end()), partitions.end());
  // Counts the latches really taken, so the release at the end gives back just those if one was
  // refused.
  size_t latched = 0;
  for (; latched < partitions.size(); ++latched)
    if (LvmLPSLatch(lv, partitions[latched]) != 0) break;
  int rc = latched == partitions.size() ? LVM_OK : LVM_READ_FAILED;
  // Copy set by copy set, in the order of the pages' first appearance.
  std::vector<bool> done(static_cast<size_t>(count), false);
  std::vector<int> run;
  std::vector<bdBatchEntry> orders;
  // Takes the first page not yet done and gathers the later pages of its copy set, even if others
  // lie between. For sets 1, 2, 1 the first run has pages 0 and 2, the second has page 1.
  for (int first = 0; first < count && rc == LVM_OK; ++first) {
    if (done[static_cast<size_t>(first)]) continue;
    const int16_t copyIndex = lv->lpTable[entries[first].page >> LVM_PARTITION_SHIFT].copyIndex;
    run.clear();
    orders.clear();
    for (int i = first; i < count; ++i) {
      const LvmLPEntry& e = lv->lpTable[entries[i].page >> LVM_PARTITION_SHIFT];
      if (e.copyIndex != copyIndex) continue;
      done[static_cast<size_t>(i)] = true;
      run.push_back(i);
      orders.push_back(bdBatchEntry{static_cast<int32_t>(LvmPhysicalPage(e.physPartition, entries[i].page)),
                                    entries[i].buffer, entries[i].driverWord, 0});
    }
    LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
    LvmDiskDesc* disk = nullptr;
    int synced = 0;
    for (int slot = 0; copy != nullptr && slot < LVM_MAX_COPIES; ++slot) {
      LvmDiskDesc* d = lvm::DiskInSlot(copy->disks[slot]);
      if (d != nullptr && d->copyState == LVM_COPY_SYNCD) {
        disk = d;
        ++synced;
      }
    }
    // A copy set of one synchronised copy reads a sound page alike in every
    // read mode: it is taken as read, and nothing is rewritten.
    if (synced != 1 || disk->blocksPerPage > 1) {
      rc = LVM_READ_FAILED;
      break;
    }
    LvmCTSLatch(copyIndex);
    pkGetTime(&disk->lastUse);
    LatchDisk(disk);
    if (disk->copyState != LVM_COPY_SYNCD || !(disk->serverFlags & LVM_SERVER_DISK_OPEN) ||
        (disk->serverFlags & LVM_SERVER_TERMINATING) || LVMV->halting) {
      rc = LVM_READ_FAILED;
    } else {
      const int32_t handle = disk->request.bdHandle;
      int64_t start = lvm::InstrStart();
      // The mutex is free during the transfer. The latches on the disk, the copy set and the
      // partitions stay, so the mapping and the copy hold still meanwhile.
      pkReleaseMutex(&LVMV->mutex);
      int read = bdReadTogether(handle, orders.data(), static_cast<int32_t>(orders.size()));
      pkAcquireMutex(&LVMV->mutex);
      lvm::ReleaseIfHalting(&disk, 1);
      lvm::SampleBatch(lvId, start, static_cast<int>(run.size()), false);
      if (read != 0) rc = LVM_READ_FAILED;
      // The checks of a normal read, silent: a page that fails one is read
      // again the usual way, which reports it.
      for (size_t k = 0; k < run.size() && rc == LVM_OK; ++k) {
        LvmBatchEntry& entry = entries[run[k]];
        auto* page = static_cast<unsigned char*>(entry.buffer);
        // The order counts: the stamp is undone just on a page with the right address, and the
        // content check must see the page after that.
        if (LvmGetPageAddr(page) != entry.page ||
            LvmRestoreUserBits(page, disk->sectorSize, disk->sectorsPerPage) != 0 ||
            PageCheck(lvId, page) != nullptr) {
          rc = LVM_READ_FAILED;
          break;
        }
        entry.checkBit = WithCheckBit(entry.checkBit, page);
      }
    }
    ReleaseXLatch(&disk->diskLatch);
    LvmCTUnlatch(copyIndex);
  }
  for (size_t k = latched; k-- > 0;) LvmLPUnlatch(lv, partitions[k]);
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

void lvmDontNeedPages(int lvId, const LvmBatchEntry* entries, int count) { AdvisePages(lvId, entries, count, false); }

int lvmRead(int lvId, uint32_t page, void* buffer, uint16_t* checkBit) {
  LvmBatchEntry entry{};
  entry.page = page;
  entry.buffer = buffer;
  entry.driverWord = 0;
  int rc = lvmBatchReadPages(lvId, &entry, 1, 0);
  if (checkBit != nullptr) *checkBit = entry.checkBit;
  return rc;
}

// Reads a page that may be damaged. The raw read skips the checks, and the stamp is undone here. A
// torn page is still a success and is reported through torn; a wrong page address is a failure.
// The content check is not run.
int lvmReadPageUnchecked(int lvId, uint32_t page, void* buffer, int* torn) {
  if (torn != nullptr) *torn = 0;
  if (buffer == nullptr) return LVM_BAD_ARGUMENT;
  LvmBatchEntry entry{};
  entry.page = page;
  entry.buffer = buffer;
  int rc = lvmBatchReadPages(lvId, &entry, 1, 1);
  if (rc != LVM_OK) return rc;
  // The stamp is undone with the geometry of the copy the raw read used.
  int sectorSize = 0;
  int sectorsPerPage = 0;
  // The batch read has given the mutex up, so the mapping is looked up anew and the partition
  // tested against the table again.
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  uint32_t partition = page >> LVM_PARTITION_SHIFT;
  if (lv != nullptr && partition < static_cast<uint32_t>(lv->allocatedEntries)) {
    LvmCopyEntry* copy = lvm::CopyInSlot(lv->lpTable[partition].copyIndex);
    for (int slot = 0; copy != nullptr && slot < LVM_MAX_COPIES && sectorsPerPage == 0; ++slot) {
      LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[slot]);
      if (disk == nullptr || disk->copyState != LVM_COPY_SYNCD) continue;
      sectorSize = disk->sectorSize;
      sectorsPerPage = disk->sectorsPerPage;
    }
  }
  pkReleaseMutex(&LVMV->mutex);
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (sectorsPerPage == 0 || LvmGetPageAddr(bytes) != page) return LVM_READ_FAILED;
  if (LvmRestoreUserBits(bytes, sectorSize, sectorsPerPage) != 0 && torn != nullptr) *torn = 1;
  return LVM_OK;
}

// Installs the check that PageCheck uses from then on; null turns it off. A call for another
// volume is ignored.
void lvmSetPageCheck(int lvId, const char* (*check)(const void* page)) {
  if (lvId == LVM_DB || lvId == LVM_LOG) gPageCheck[lvId == LVM_DB ? 0 : 1].store(check);
}

// Modes 0 and 1 set verify and normal outright. Mode 2 goes from normal to no-swap and mode 3 goes
// back, so the pair leaves a verifying volume as it was. A refused change is traced, but the
// result is still LVM_OK, so the caller does not learn of it there.
int lvmSetReadMode(int lvId, int mode) {
  if (!lvm::LvIdValid(lvId)) {
    OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
    return LVM_BAD_ARGUMENT;
  }
  if (mode < 0 || mode > 3) {
    OUT_DIAG("Invalid read mode - %d.~", mode);
    return LVM_BAD_ARGUMENT;
  }
  if (LVMV == nullptr) return LVM_BAD_ARGUMENT;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  const char* name = LvmGetLVName(lvId);
  if (lv != nullptr) {
    switch (mode) {
      case 0:
        lv->readMode = LVM_READ_VERIFY;
        TRACE(TR_LVM, "Read mode set to VERIFY for %s logical volume.\n", name);
        break;
      case 1:
        lv->readMode = LVM_READ_NORMAL;
        TRACE(TR_LVM, "Read mode set to NORMAL for %s logical volume.\n", name);
        break;
      case 2:
        if (lv->readMode == LVM_READ_NORMAL) {
          lv->readMode = LVM_READ_NOSWAP;
          TRACE(TR_LVM, "Read mode set to NO-SWAP for %s logical volume.\n", name);
        } else {
          TRACE(TR_LVM, "Read mode CANNOT be set to NO-SWAP for %s logical volume.\n", name);
        }
        break;
      default:
        if (lv->readMode == LVM_READ_NOSWAP) {
          lv->readMode = LVM_READ_NORMAL;
          TRACE(TR_LVM, "Read mode set to NORMAL for %s logical volume.\n", name);
        } else {
          TRACE(TR_LVM, "Read mode CANNOT be set to NORMAL for %s logical volume.\n", name);
        }
        break;
    }
  }
  pkReleaseMutex(&LVMV->mutex);
  return LVM_OK;
}
