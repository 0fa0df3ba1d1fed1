// The rewrite of the volume history files on request: in the storage agent
// the request goes to the database server, in the server role it wakes the
// refresh thread, which rewrites every VOLUMEHISTORY file; and the
// volume-list log record of a backup operation (dbbackup/README.md, "Volume
// history files").
#include <cstring>
#include <vector>

#include "database/lvm.h"
#include "dbbackup/ic_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

namespace {

// The refresh thread's state: its mutex and condition, whether it runs,
// whether a round is asked for, and whether it is to stop.
struct RefreshState {
  // Null until StartRefreshThread creates it, and kept from then on, so a null mutex also tells
  // the other functions that no thread was started.
  MutexHandle mutex = nullptr;
  ConditionHandle condition = nullptr;
  int running = 0;
  int requested = 0;
  int stop = 0;
  // The number to join, or -1 while no started thread is recorded; it is what makes a second start
  // or a second stop harmless.
  int thread = -1;
};
RefreshState gRefresh;

// One round: every file of the option list rewritten in one transaction.
void RewriteFiles(HiLo64* bytes) {
  tmTxnDesc* t = nullptr;
  // The request flag is already cleared here, so a round that gets no transaction is dropped and
  // the files wait for the next request.
  if (tmBegin(&t) != TM_OK || t == nullptr) return;
  ServerOptions* o = optServerOptions();
  slist files = o != nullptr ? o->volHistory : nullptr;
  if (files == nullptr || files[0] == nullptr) outMsgf(4502);
  // A file that cannot be written is reported by name, and the loop goes on with the rest.
  for (int i = 0; files != nullptr && files[i] != nullptr; ++i)
    if (icWriteVolumeHistory(t, files[i], "w", bytes) != 0) outMsgf(4510, files[i]);
  tmEnd(t);
}

}  // namespace

int IcRefreshHistoryThread(void*) {
  TRACE(TR_ICLOCK, "IcRefreshHistoryThread starting\n");
  HiLo64 bytes{};
  pkAcquireMutex(&gRefresh.mutex);
  gRefresh.running = 1;
  for (;;) {
    TRACE(TR_ICLOCK, "IcRefreshHistoryThread going to sleep\n");
    while (gRefresh.requested == 0 && gRefresh.stop == 0) pkWaitCondition(&gRefresh.condition, &gRefresh.mutex);
    // Stop is tested before the request, so a request still pending at shutdown is not carried
    // out.
    if (gRefresh.stop != 0) break;
    // Cleared before the rewrite rather than after it: a request that arrives while files are
    // being written sets the flag again and gets a round of its own. Several such requests merge
    // into one round.
    gRefresh.requested = 0;
    pkReleaseMutex(&gRefresh.mutex);
    TRACE(TR_ICLOCK, "IcRefreshHistoryThread awake\n");
    RewriteFiles(&bytes);
    pkAcquireMutex(&gRefresh.mutex);
  }
  gRefresh.running = 0;
  pkReleaseMutex(&gRefresh.mutex);
  return 0;
}

namespace ic {

int StartRefreshThread() {
  if (gRefresh.mutex == nullptr) {
    pkCreateMutex(&gRefresh.mutex);
    pkCreateCondition(&gRefresh.condition);
  }
  pkAcquireMutex(&gRefresh.mutex);
  const bool started = gRefresh.thread >= 0;
  // Clears what an earlier StopRefreshThread left set; otherwise a new thread would leave its loop
  // at once.
  gRefresh.stop = 0;
  pkReleaseMutex(&gRefresh.mutex);
  if (started) return 0;
  int number = -1;
  if (pkBeginThread(IcRefreshHistoryThread, nullptr, &number) != 0) {
    OUT_DIAG("Unable to start the volume history refresh thread.~");
    return -1;
  }
  pkAcquireMutex(&gRefresh.mutex);
  gRefresh.thread = number;
  pkReleaseMutex(&gRefresh.mutex);
  return 0;
}

void StopRefreshThread() {
  if (gRefresh.mutex == nullptr) return;
  pkAcquireMutex(&gRefresh.mutex);
  int number = gRefresh.thread;
  // Taken out under the mutex, so that a later stop finds -1 and does not join the same thread
  // twice.
  gRefresh.thread = -1;
  gRefresh.stop = 1;
  pkSignalCondition(&gRefresh.condition);
  pkReleaseMutex(&gRefresh.mutex);
  // Joined only after the mutex is released, because the thread must take it again to leave its
  // wait and finish.
  if (number >= 0) pkJoinThread(number);
}

}  // namespace ic

// In the server role 0 means that the request was posted, not that the files are written; a failed
// rewrite shows only in the thread's messages. In the storage agent a failed send gives 6.
int icRefreshHistoryFiles() {
  if (pkIsServerRole() == 0) {
    TRACE(TR_ICLOCK, "icRefreshHistoryFiles: sending request to DB server\n");
    int rc = smSendRefreshVolumeHistory();
    TRACE(TR_ICLOCK, "icRefreshHistoryFiles: sent request to DB server, rc=%d\n", rc);
    if (rc != 0) {
      outMsgf(4519);
      return 6;
    }
    return 0;
  }
  // Without the thread (a utility mode) there is nothing to wake.
  if (gRefresh.mutex == nullptr) return 0;
  TRACE(TR_ICLOCK, "icRefreshHistoryFiles acquiring refreshMutex\n");
  pkAcquireMutex(&gRefresh.mutex);
  gRefresh.requested = 1;
  TRACE(TR_ICLOCK, "icRefreshHistoryFiles signaling refreshHistoryFiles\n");
  pkSignalCondition(&gRefresh.condition);
  pkReleaseMutex(&gRefresh.mutex);
  return 0;
}

// ===========================================================================
// Volume-list log record
// ===========================================================================

namespace {

constexpr int kOwner = 2;
constexpr int kRecordType = 13;
constexpr int kMaxRecord = 6144;
constexpr int kHead = 24;

// The low byte goes first whatever the byte order of the machine, so the record's layout is fixed.
void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A record being built: the head with the device class name, then entries.
struct Record {
  std::vector<unsigned char> bytes;
  int entries = 0;
};

// Offsets 8 and 20, the length and the entry count, stay zero until WriteRecord knows them.
void StartRecord(Record* r, int flags, const char* devClass, int streams) {
  size_t n = std::strlen(devClass);
  r->bytes.assign(kHead, 0);
  r->bytes[0] = kRecordType;
  r->bytes[1] = static_cast<unsigned char>(flags);
  Put32(&r->bytes[4], 1);
  Put32(&r->bytes[12], static_cast<uint32_t>(n));
  Put32(&r->bytes[16], static_cast<uint32_t>(streams));
  r->bytes.insert(r->bytes.end(), devClass, devClass + n);
  r->entries = 0;
}

int WriteRecord(Record* r, bool list, Lsn* lsn) {
  // The two kinds count differently. A volume record counts all that follows the head, class name
  // included: class "DISK" and one volume "VOL001" give 4 + 12 + 6 = 22. A list record counts its
  // 8-byte positions alone, so two entries give 16.
  Put32(&r->bytes[8], list ? static_cast<uint32_t>(8 * r->entries) : static_cast<uint32_t>(r->bytes.size() - kHead));
  Put32(&r->bytes[20], static_cast<uint32_t>(r->entries));
  return logWrite(kOwner, r->bytes.data(), static_cast<int>(r->bytes.size()), lsn);
}

}  // namespace

// Volumes that fit one record give that record's position in *lsn. Otherwise each full record's
// position is collected, and *lsn names a closing list record that leads to them all.
int IcWriteVolHistLogRec(const opVolList* list, const char* devClass, Lsn* lsn) {
  PK_ASSERT(list != nullptr, "IcWriteVolHistLogRec");
  const char* cls = devClass != nullptr ? devClass : "";
  Record volumes, lsns;
  StartRecord(&volumes, 0, cls, list->numStreams);
  StartRecord(&lsns, 2, cls, list->numStreams);
  int records = 0, total = 0;
  for (int s = 0; s < list->numStreams && s < ICVH_MAX_STREAMS; ++s) {
    PK_ASSERT(list->names[s] != nullptr, "IcWriteVolHistLogRec");
    int32_t first = 0, last = 0;
    // A single stream covers the whole database, page 0 to the last assigned one; with several,
    // each has its own page range.
    if (list->numStreams == 1) {
      last = lvmQueryAssigned(LVM_DB) - 1;
    } else {
      PK_ASSERT(lvmPageRangeForDisk(LVM_DB, s + 1, &first, &last) == 0, "IcWriteVolHistLogRec");
    }
    int n = 0;
    for (; list->names[s][n] != nullptr; ++n) {
      const char* name = list->names[s][n];
      size_t len = std::strlen(name);
      // An entry is never split: at 6130 bytes a six-character name needs 18 more, which passes
      // 6144, so the record is written and a new one started.
      if (volumes.bytes.size() + 12 + len > static_cast<size_t>(kMaxRecord)) {
        Lsn written{};
        if (int rc = WriteRecord(&volumes, false, &written); rc != 0) return rc;
        ++records;
        PK_ASSERT(lsns.bytes.size() + 8 <= static_cast<size_t>(kMaxRecord), "IcWriteVolHistLogRec");
        unsigned char l[8];
        Put32(l, written.lo);
        Put32(l + 4, written.hi);
        lsns.bytes.insert(lsns.bytes.end(), l, l + 8);
        ++lsns.entries;
        StartRecord(&volumes, 0, cls, list->numStreams);
      }
      unsigned char e[12];
      Put16(e, static_cast<uint32_t>(len));
      // Streams are numbered from 1 in the record, from 0 in the list.
      Put16(e + 2, static_cast<uint32_t>(s + 1));
      Put32(e + 4, static_cast<uint32_t>(first));
      Put32(e + 8, static_cast<uint32_t>(last));
      volumes.bytes.insert(volumes.bytes.end(), e, e + 12);
      volumes.bytes.insert(volumes.bytes.end(), name, name + len);
      ++volumes.entries;
    }
    PK_ASSERT(n == list->count[s], "IcWriteVolHistLogRec");
    total += n;
  }
  PK_ASSERT(total == list->total, "IcWriteVolHistLogRec");
  Lsn written{};
  // Writes what is left since the last full record; an empty list still yields a record, with no
  // entries.
  if (int rc = WriteRecord(&volumes, false, &written); rc != 0) return rc;
  if (records == 0) {
    *lsn = written;
    return 0;
  }
  unsigned char l[8];
  Put32(l, written.lo);
  Put32(l + 4, written.hi);
  lsns.bytes.insert(lsns.bytes.end(), l, l + 8);
  ++lsns.entries;
  return WriteRecord(&lsns, true, lsn);
}
