// The volumes a restore reads, chosen from the volume history files: the
// full backup and its incrementals up to a date, or the newest snapshot up
// to a date. A file that cannot serve (a bad line, a duplicate volume, an
// incomplete series) is reported and the next file is read. For a restore
// to the latest state the backups of the current series come from the
// recovery log: the series record that restart record 7 names and the
// volume-list records it lists.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/log.h"
#include "database/lvm.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_copy.h"
#include "dbbackup/ic_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

namespace {

// One history entry, held until its series proves complete. Collect stores operation 0 for
// snapshots, so the same completeness check serves both backups and snapshots.
struct Found {
  int32_t operation;
  int32_t stream;
  int32_t sequence;
  std::string volume;
  std::string devClass;
};

// Both buffers belong to the caller, and Collect passes 32 bytes for each. It formats the date
// once because several of its messages repeat it.
void DateText(PackedDate d, char* date, char* time) {
  FmtDate(d, date);
  FmtTime(d, time);
}

// Reads the files in turn: 0 with the entries of the newest usable series
// of `filter` (6 backups, 10 snapshots) up to `date`.
int Collect(PackedDate date, int filter, int32_t* series, std::vector<Found>* out) {
  // One descriptor serves the whole loop: IcvhOpenFileQuery is given nothing else from which to
  // tell which file comes next, so it must not be reset between files.
  icvhFileQueryDesc q{};
  q.start.year = DATE_NONE_YEAR;
  q.end = date;
  q.requestCode = filter;
  q.fileName = nullptr;
  q.nextFile = 0;
  char d[32], t[32];
  DateText(date, d, t);
  for (;;) {
    int rc = IcvhOpenFileQuery(&q);
    // Running out of files ends the search with 26, which tells the caller that no file held a
    // usable series. Other open errors are passed on unchanged.
    if (rc == ICVH_FILE_NO_MORE) {
      outMsgf(4602, d, t);
      return 26;
    }
    if (rc != 0) return rc;
    outMsgf(4600, q.fileName);
    std::vector<Found> found;
    int32_t current = -1;
    bool usable = true;
    for (;;) {
      rc = IcvhGetNextVolume(&q);
      if (rc != 0) break;
      if (filter == ICVH_DBBACKUP && q.type == ICVH_DBSNAPSHOT) continue;
      // Only the highest series number met so far is kept. With entries of series 4, 5, 4, 5 the
      // first 5 clears the list, the later 4 is skipped and the two volumes of series 5 remain.
      if (q.series < current) continue;
      if (q.series > current) {
        found.clear();
        current = q.series;
      }
      Found f{filter == ICVH_DBSNAPSHOT ? 0 : q.operation, q.stream, q.volumeSeq, q.volumeName, q.devClass};
      bool duplicate = false;
      // Operation, stream and sequence together form the key. The volume name is not compared,
      // because two entries that claim the same place leave the reading order open whatever they
      // are called.
      for (const Found& g : found)
        duplicate = duplicate || (g.operation == f.operation && g.stream == f.stream && g.sequence == f.sequence);
      if (duplicate) {
        if (filter == ICVH_DBSNAPSHOT)
          OUT_DIAG("Two volumes, sequence %d found in series %d (%s, %s).~", f.sequence, current, f.volume.c_str(),
                   q.fileName);
        else
          OUT_DIAG("Two volumes with stream %d, sequence %d found in series %d.%d (%s, %s).~", f.stream, f.sequence,
                   current, f.operation, f.volume.c_str(), q.fileName);
        usable = false;
        break;
      }
      // icGetToDateVolList uses the operation as an index into ops, and sequences are counted from
      // 1, so entries outside these limits make the file unusable.
      if (f.operation < 0 || f.operation >= IC_MAX_RESTORE_OPS || f.sequence < 1) {
        usable = false;
        break;
      }
      found.push_back(f);
    }
    // The query is closed before any of the exits below. Code 3 ends the search, while any other
    // code except ICVH_FILE_END costs only this file; after a break for a bad entry rc is still 0,
    // which counts as unusable too.
    IcvhCloseFileQuery(&q);
    if (rc == 3) return 3;
    if (rc != ICVH_FILE_END) usable = false;
    // A file without a snapshot in the range is passed over quietly. For backups an empty file
    // falls through to message 4601.
    if (usable && found.empty() && filter == ICVH_DBSNAPSHOT) continue;
    if (usable && !found.empty()) {
      // Every operation from 0 to the highest, each with sequences 1 to n.
      int32_t highest = 0;
      for (const Found& f : found) highest = f.operation > highest ? f.operation : highest;
      // If n entries cover the numbers 1 to n, each number occurs exactly once, and the callers
      // rely on that. Sequences 1, 2, 4 give n = 3 and fail at 3; operations 0 and 2 fail at
      // operation 1, where n is 0. The stream is not looked at, so the numbers must run on across
      // an operation's streams.
      for (int32_t op = 0; op <= highest && usable; ++op) {
        int32_t n = 0;
        for (const Found& f : found) n += f.operation == op ? 1 : 0;
        for (int32_t s = 1; s <= n && usable; ++s) {
          bool has = false;
          for (const Found& f : found) has = has || (f.operation == op && f.sequence == s);
          usable = has;
        }
        usable = usable && n > 0;
      }
      if (usable) {
        *series = current;
        *out = std::move(found);
        return 0;
      }
    }
    outMsgf(4601, d, t);
  }
}

// *list is replaced only when AddString succeeds. After a failure the caller still holds the
// earlier list and can free it.
bool AddName(const std::string& name, slist* list) {
  slist grown = AddString(name.c_str(), *list);
  if (grown == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "volume list", static_cast<int>(name.size() + 1));
    return false;
  }
  *list = grown;
  return true;
}

}  // namespace

// Walks the whole ops array instead of stopping at count, because a list dropped while it is being
// built has an entry that count does not include yet. Null pointers mark unused lists.
void icFreeRestVolHandle(icRestVolList* list) {
  if (list == nullptr) return;
  for (icRestVolEntry& e : list->ops) {
    for (char**& names : e.volList.names)
      if (names != nullptr) PK_FREE(names);
    if (e.all != nullptr) PK_FREE(e.all);
  }
  PK_FREE(list);
}

// On 0 the caller owns *out and releases it with icFreeRestVolHandle. On Collect's error codes or
// on 3, *out stays null.
int icGetToDateVolList(PackedDate date, int32_t* series, icRestVolList** out) {
  *out = nullptr;
  std::vector<Found> found;
  int rc = Collect(date, ICVH_DBBACKUP, series, &found);
  if (rc != 0) return rc;
  auto* list = static_cast<icRestVolList*>(PK_ALLOC(sizeof(icRestVolList)));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "volume list", static_cast<int>(sizeof(icRestVolList)));
    return 3;
  }
  // The zeroing is required: icFreeRestVolHandle tells unused lists by their null pointers, and
  // the counts below start from 0.
  std::memset(list, 0, sizeof(*list));
  for (int32_t op = 0; op < IC_MAX_RESTORE_OPS; ++op) {
    icRestVolEntry& e = list->ops[op];
    // Looks up one sequence at a time, so volumes stored as 2, 1, 3 are listed as 1, 2, 3. Collect
    // has ruled out gaps, so the first missing number is the end of the operation.
    for (int32_t s = 1;; ++s) {
      const Found* f = nullptr;
      for (const Found& g : found)
        if (g.operation == op && g.sequence == s) f = &g;
      if (f == nullptr) break;
      if (s == 1) std::snprintf(e.devClass, sizeof(e.devClass), "%s", f->devClass.c_str());
      // The name goes into two separately allocated lists, the one of stream slot 0 and the one
      // for the whole backup. This path treats a backup as a single stream, so both hold the same
      // names.
      if (!AddName(f->volume, &e.volList.names[0]) || !AddName(f->volume, &e.all)) {
        icFreeRestVolHandle(list);
        return 3;
      }
      ++e.volCount;
    }
    // Operations have no gaps either, so the first empty one ends the list. Operations 0 to 2
    // leave count at 3.
    if (e.volCount == 0) break;
    e.volList.numStreams = 1;
    e.volList.count[0] = e.volCount;
    e.volList.total = e.volCount;
    list->count = op + 1;
  }
  *out = list;
  return 0;
}

// devClass must have room for 32 bytes. On 0 the caller owns *volumes and frees it with one
// PK_FREE.
int icGetToDateDBSnapVolList(PackedDate date, int32_t* series, char* devClass, slist* volumes, int32_t* count) {
  *volumes = nullptr;
  *count = 0;
  std::vector<Found> found;
  int rc = Collect(date, ICVH_DBSNAPSHOT, series, &found);
  if (rc != 0) return rc;
  // Collect has checked that the sequences are 1 to n, so the number of entries is also the
  // highest sequence. The outer loop puts the names in reading order.
  for (int32_t s = 1; s <= static_cast<int32_t>(found.size()); ++s)
    for (const Found& f : found)
      if (f.sequence == s) {
        if (s == 1) std::snprintf(devClass, 32, "%s", f.devClass.c_str());
        if (!AddName(f.volume, volumes)) {
          if (*volumes != nullptr) PK_FREE(*volumes);
          *volumes = nullptr;
          return 3;
        }
        ++*count;
      }
  return 0;
}

// ===========================================================================
// The backups of the current roll-forward series (from the recovery log)
// ===========================================================================

namespace {

constexpr int kOwnerDb = 2;
constexpr int kSeriesType = 12;
constexpr int kVolumeType = 13;
// The 24-byte head and 33 slots of 8 bytes each: 24 + 33 * 8 = 288.
constexpr int kSeriesLength = 288;
constexpr int kSeriesSlots = 33;
constexpr int kVolumeRecordMax = 6144;
constexpr int kVolumeHead = 24;
// Two 16-bit and two 32-bit fields, 12 bytes, stand before the name in a volume entry.
constexpr int kVolumeEntryHead = 12;
constexpr int kListFlag = 2;
constexpr int kMaxClassName = 30;

// Reads the record at `lsn`: 0 when it is the database's, of `type` and,
// for a series record, 288 bytes long; else 6 after a diagnostic.
int ReadLogRecord(Lsn lsn, int type, std::vector<unsigned char>* record) {
  record->assign(kVolumeRecordMax + 64, 0);
  int owner = 0, length = 0;
  if (logRead(lsn, record->data(), static_cast<int>(record->size()), &owner, &length) != 0) {
    OUT_DIAG("Error reading IC log record.~");
    return 6;
  }
  int found = length > 0 ? (*record)[0] : 0;
  // The lower limit of 24 bytes lets ReadVolumeHead read its fixed fields without a check of its
  // own. With the upper limits the resize below can only shrink the buffer, and from then on
  // size() is the true record length.
  if (owner != kOwnerDb || found != type || (type == kSeriesType && length != kSeriesLength) ||
      (type == kVolumeType && (length < kVolumeHead || length > kVolumeRecordMax))) {
    OUT_DIAG("Invalid log record: owner=%d, type=%.2X, length=%d; expecting type=%.2X.~", owner, found, length,
             type);
    return 6;
  }
  record->resize(static_cast<size_t>(length));
  return 0;
}

// The head of a volume-list record, checked against its length: 0, or 6
// after a diagnostic.
struct VolumeHead {
  int flags;
  uint32_t classLength;
  uint32_t streams;
  uint32_t items;
  std::string devClass;
};
int ReadVolumeHead(const std::vector<unsigned char>& r, VolumeHead* h) {
  h->flags = r[1];
  h->classLength = ic::Get32(&r[12]);
  h->streams = ic::Get32(&r[16]);
  h->items = ic::Get32(&r[20]);
  size_t room = r.size() - kVolumeHead;
  bool list = (h->flags & kListFlag) != 0;
  // The class length is compared with room before it is subtracted from it, so the unsigned
  // difference cannot wrap. A 64-byte record with an 8-byte class name has room 40 and can hold
  // (40 - 8) / 8 = 4 LSNs. For a record of volume entries the item count is not limited here;
  // BuildVolumeList checks entry by entry.
  if (h->classLength == 0 || h->classLength > static_cast<uint32_t>(kMaxClassName) || h->classLength > room ||
      h->streams < 1 || h->streams > static_cast<uint32_t>(ICVH_MAX_STREAMS) ||
      (list && (h->items < 1 || h->items > (room - h->classLength) / 8))) {
    OUT_DIAG("Invalid volume list record: flags=%.2X, classLength=%u, streams=%u, items=%u, length=%d.~", h->flags,
             h->classLength, h->streams, h->items, static_cast<int>(r.size()));
    return 6;
  }
  h->devClass.assign(reinterpret_cast<const char*>(&r[kVolumeHead]), h->classLength);
  return 0;
}

// A series record's counts: at most 33 backups, the newest incremental the
// last of them. 0, or 6 after a diagnostic.
int CheckSeriesRecord(const std::vector<unsigned char>& s) {
  int32_t number = static_cast<int32_t>(ic::Get32(&s[8]));
  int32_t incremental = static_cast<int32_t>(ic::Get32(&s[12]));
  int32_t backups = static_cast<int32_t>(ic::Get32(&s[16]));
  // Backups are numbered from 0, so a series of 3 must name incremental 2 as its newest. The limit
  // of 33 keeps the caller's slot offsets inside the record.
  if (backups < 1 || backups > kSeriesSlots || incremental != backups - 1) {
    OUT_DIAG("Invalid backup series record: series %d.%d with %d backups.~", number, incremental, backups);
    return 6;
  }
  return 0;
}

bool AddTo(const char* name, slist* list) {
  slist grown = AddString(name, *list);
  if (grown == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "volume list", static_cast<int>(std::strlen(name) + 1));
    return false;
  }
  *list = grown;
  return true;
}

// Adds the volumes of one volume record whose stream's pages overlap
// `first` to `last` to the backup's entry; *seen counts every volume the
// record holds. 0, 3 or 6.
int BuildVolumeList(const std::vector<unsigned char>& r, const VolumeHead& h, uint32_t first, uint32_t last,
                    icRestVolEntry* e, int32_t* seen) {
  size_t at = kVolumeHead + h.classLength;
  for (uint32_t i = 0; i < h.items; ++i) {
    // Tested in two steps: first that the fixed 12 bytes lie in the record, then, once the name
    // length is known, that the name does too.
    if (at + kVolumeEntryHead > r.size()) {
      OUT_DIAG("Volume entry %u lies outside its volume list record of %d bytes.~", i + 1, static_cast<int>(r.size()));
      return 6;
    }
    uint32_t nameLength = ic::Get16(&r[at]);
    uint32_t stream = ic::Get16(&r[at + 2]);
    uint32_t streamFirst = ic::Get32(&r[at + 4]);
    uint32_t streamLast = ic::Get32(&r[at + 8]);
    if (nameLength == 0 || at + kVolumeEntryHead + nameLength > r.size() || stream < 1 || stream > h.streams) {
      OUT_DIAG("Invalid volume entry %u: name length %u, stream %u of %u.~", i + 1, nameLength, stream, h.streams);
      return 6;
    }
    std::string name(reinterpret_cast<const char*>(&r[at + kVolumeEntryHead]), nameLength);
    at += kVolumeEntryHead + nameLength;
    // Counted before the page test, since the total in the series record covers volumes that this
    // restore does not need.
    ++*seen;
    // Both ranges include their ends. For pages 100 to 199, a stream holding 0 to 99 is skipped
    // and one holding 150 to 300 is kept.
    if (streamFirst > last || streamLast < first) continue;
    int s = static_cast<int>(stream) - 1;
    if (!AddTo(name.c_str(), &e->volList.names[s]) || !AddTo(name.c_str(), &e->all)) return 3;
    ++e->volList.count[s];
    ++e->volList.total;
    ++e->volCount;
  }
  return 0;
}

}  // namespace

// An empty or null dbVolume selects the whole database. The outputs are filled only on 0, and *out
// then belongs to the caller. Other results are 16 for an unknown volume, 15 for the wrong log
// mode, 17 when no series is recorded, 3 for lack of memory and 6 for other errors.
int icGetRollFwdVolList(const char* dbVolume, uint32_t* firstPage, uint32_t* lastPage, int32_t* series,
                        icRestVolList** out) {
  *firstPage = *lastPage = 0;
  *series = 0;
  *out = nullptr;
  uint32_t first = 0, last = 0;
  if (dbVolume != nullptr && dbVolume[0] != '\0') {
    int32_t lvId = 0, number = 0;
    int rc = lvmDiskNumFromName(dbVolume, &lvId, &number);
    if (rc == LVM_NOT_FOUND || (rc == 0 && lvId != LVM_DB)) {
      // A name of a log volume is no database volume either.
      outMsgf(4610, dbVolume);
      return 16;
    }
    if (rc != 0) {
      OUT_DIAG("Rc=%d from LVM.~", rc);
      return 6;
    }
    int32_t f = 0, l = 0;
    rc = lvmPageRangeForDisk(LVM_DB, number, &f, &l);
    // Negative or reversed ranges are refused before the conversion to unsigned, which would turn
    // them into huge page numbers.
    if (rc != 0 || f < 0 || l < f) {
      OUT_DIAG("Rc=%d from LVM.~", rc);
      return 6;
    }
    first = static_cast<uint32_t>(f);
    last = static_cast<uint32_t>(l);
  } else {
    int32_t assigned = lvmQueryAssigned(LVM_DB);
    if (assigned <= 0) {
      OUT_DIAG("Rc=%d from LVM.~", assigned);
      return 6;
    }
    // Pages count from 0, so 1000 assigned pages give the range 0 to 999.
    last = static_cast<uint32_t>(assigned - 1);
  }
  unsigned char restart[80];
  if (lvmReadRestartRecord(7, restart, sizeof(restart)) != 0) {
    OUT_DIAG("Unable to read IC restart record.~");
    return 6;
  }
  if (ic::Get32(restart + 4) != 2) {
    outMsgf(4611);
    return 15;
  }
  Lsn seriesLsn = ic::GetLsn(restart + 32);
  if (seriesLsn.lo == 0 && seriesLsn.hi == 0) {
    outMsgf(4612);
    return 17;
  }
  std::vector<unsigned char> s;
  if (ReadLogRecord(seriesLsn, kSeriesType, &s) != 0) {
    OUT_DIAG("Error reading ICV log record.~");
    return 6;
  }
  int32_t number = static_cast<int32_t>(ic::Get32(&s[8]));
  int32_t incremental = static_cast<int32_t>(ic::Get32(&s[12]));
  int32_t backups = static_cast<int32_t>(ic::Get32(&s[16]));
  int32_t volumes = static_cast<int32_t>(ic::Get32(&s[20]));
  // Must come before the loop: with at most 33 backups the last slot read is at 24 + 8 * 32 = 280
  // and ends exactly at byte 288.
  if (CheckSeriesRecord(s) != 0) return 6;
  auto* list = static_cast<icRestVolList*>(PK_ALLOC(sizeof(icRestVolList)));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "volume list", static_cast<int>(sizeof(icRestVolList)));
    return 3;
  }
  std::memset(list, 0, sizeof(*list));
  int32_t seen = 0;
  int rc = 0;
  for (int32_t p = 0; p < backups && rc == 0; ++p) {
    icRestVolEntry& e = list->ops[p];
    std::vector<unsigned char> r;
    VolumeHead h{};
    rc = ReadLogRecord(ic::GetLsn(&s[24 + 8 * p]), kVolumeType, &r);
    if (rc == 0) rc = ReadVolumeHead(r, &h);
    if (rc != 0) break;
    std::snprintf(e.devClass, sizeof(e.devClass), "%s", h.devClass.c_str());
    e.volList.numStreams = static_cast<int32_t>(h.streams);
    // A backup's record either holds the volume entries itself or, with the list flag, the LSNs of
    // records that hold them.
    if ((h.flags & kListFlag) == 0) {
      rc = BuildVolumeList(r, h, first, last, &e, &seen);
    } else {
      for (uint32_t i = 0; i < h.items && rc == 0; ++i) {
        std::vector<unsigned char> v;
        VolumeHead vh{};
        rc = ReadLogRecord(ic::GetLsn(&r[kVolumeHead + h.classLength + 8 * i]), kVolumeType, &v);
        if (rc == 0) rc = ReadVolumeHead(v, &vh);
        if (rc != 0) break;
        // The list goes one level deep, so a named record may not be a list again. Class and
        // stream count must match because the entry keeps one value of each for the backup.
        if ((vh.flags & kListFlag) != 0 || vh.devClass != h.devClass || vh.streams != h.streams) {
          OUT_DIAG("Volume list record %u of backup %d.%d does not belong to its list (flags=%.2X, class %s).~", i + 1,
                   number, p, vh.flags, vh.devClass.c_str());
          rc = 6;
          break;
        }
        rc = BuildVolumeList(v, vh, first, last, &e, &seen);
      }
    }
    // A backup without a volume for the wanted pages would leave a hole in the restore, so it is
    // refused.
    if (rc == 0 && e.volCount == 0) {
      OUT_DIAG("Backup %d.%d has no volume for database pages %u to %u.~", number, p, first, last);
      rc = 6;
    }
    list->count = p + 1;
  }
  // Compares the sum over the whole series, including volumes skipped by page range, and so
  // notices a lost or surplus entry.
  if (rc == 0 && seen != volumes) {
    OUT_DIAG("Backup series record %d.%d counts %d volumes; its volume lists hold %d.~", number, incremental,
             volumes, seen);
    rc = 6;
  }
  if (rc != 0) {
    icFreeRestVolHandle(list);
    return rc;
  }
  *firstPage = first;
  *lastPage = last;
  *series = number;
  *out = list;
  return 0;
}

// Runs the record checks on raw bytes, without log or LVM. The size limits stand in for those
// ReadLogRecord applies, which ReadVolumeHead depends on.
int ic::IcParseVolumeListForTest(const unsigned char* data, size_t size, uint32_t first, uint32_t last,
                                 int32_t* volumes) {
  *volumes = 0;
  if (size < static_cast<size_t>(kVolumeHead) || size > static_cast<size_t>(kVolumeRecordMax)) return 6;
  std::vector<unsigned char> r(data, data + size);
  if (r[0] == kSeriesType) {
    std::string text;
    icFmtLogRecord(r.data(), static_cast<int>(r.size()), &text);
    return r.size() == static_cast<size_t>(kSeriesLength) ? CheckSeriesRecord(r) : 6;
  }
  if (r[0] != kVolumeType) return 6;
  std::string text;
  icFmtLogRecord(r.data(), static_cast<int>(r.size()), &text);
  VolumeHead h{};
  int rc = ReadVolumeHead(r, &h);
  // A list record ends here with 0 and no volumes, as its LSNs would have to be read from the log.
  if (rc != 0 || (h.flags & kListFlag) != 0) return rc;
  auto* list = static_cast<icRestVolList*>(PK_ALLOC(sizeof(icRestVolList)));
  if (list == nullptr) return 3;
  std::memset(list, 0, sizeof(*list));
  int32_t seen = 0;
  rc = BuildVolumeList(r, h, first, last, &list->ops[0], &seen);
  *volumes = list->ops[0].volCount;
  icFreeRestVolHandle(list);
  return rc;
}
