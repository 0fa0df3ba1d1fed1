// The volumes a restore reads, chosen from the volume history files: the
// full backup and its incrementals up to a date, or the newest snapshot up
// to a date. A file that cannot serve (a bad line, a duplicate volume, an
// incomplete series) is reported and the next file is read.
#include <cstring>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

namespace {

struct Found {
  int32_t operation;
  int32_t stream;
  int32_t sequence;
  std::string volume;
  std::string devClass;
};

void DateText(PackedDate d, char* date, char* time) {
  FmtDate(d, date);
  FmtTime(d, time);
}

// Reads the files in turn: 0 with the entries of the newest usable series
// of `filter` (6 backups, 10 snapshots) up to `date`.
int Collect(PackedDate date, int filter, int32_t* series, std::vector<Found>* out) {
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
    if (rc == 24) {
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
      if (q.series < current) continue;
      if (q.series > current) {
        found.clear();
        current = q.series;
      }
      Found f{filter == ICVH_DBSNAPSHOT ? 0 : q.operation, q.stream, q.volumeSeq, q.volumeName, q.devClass};
      bool duplicate = false;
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
      if (f.operation < 0 || f.operation >= IC_MAX_RESTORE_OPS || f.sequence < 1) {
        usable = false;
        break;
      }
      found.push_back(f);
    }
    IcvhCloseFileQuery(&q);
    if (rc == 3) return 3;
    if (rc != 23) usable = false;
    if (usable && found.empty() && filter == ICVH_DBSNAPSHOT) continue;
    if (usable && !found.empty()) {
      // Every operation from 0 to the highest, each with sequences 1 to n.
      int32_t highest = 0;
      for (const Found& f : found) highest = f.operation > highest ? f.operation : highest;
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

void icFreeRestVolHandle(icRestVolList* list) {
  if (list == nullptr) return;
  for (icRestVolEntry& e : list->ops) {
    if (e.volList.names[0] != nullptr) PK_FREE(e.volList.names[0]);
    if (e.all != nullptr) PK_FREE(e.all);
  }
  PK_FREE(list);
}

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
  std::memset(list, 0, sizeof(*list));
  for (int32_t op = 0; op < IC_MAX_RESTORE_OPS; ++op) {
    icRestVolEntry& e = list->ops[op];
    for (int32_t s = 1;; ++s) {
      const Found* f = nullptr;
      for (const Found& g : found)
        if (g.operation == op && g.sequence == s) f = &g;
      if (f == nullptr) break;
      if (s == 1) std::snprintf(e.devClass, sizeof(e.devClass), "%s", f->devClass.c_str());
      if (!AddName(f->volume, &e.volList.names[0]) || !AddName(f->volume, &e.all)) {
        icFreeRestVolHandle(list);
        return 3;
      }
      ++e.volCount;
    }
    if (e.volCount == 0) break;
    e.volList.numStreams = 1;
    e.volList.count[0] = e.volCount;
    e.volList.total = e.volCount;
    list->count = op + 1;
  }
  *out = list;
  return 0;
}

int icGetToDateDBSnapVolList(PackedDate date, int32_t* series, char* devClass, slist* volumes, int32_t* count) {
  *volumes = nullptr;
  *count = 0;
  std::vector<Found> found;
  int rc = Collect(date, ICVH_DBSNAPSHOT, series, &found);
  if (rc != 0) return rc;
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
