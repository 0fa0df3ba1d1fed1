// The queries over the database volumes: each volume (copy set) of the
// database logical volume with its copies, their status and its space, read
// from the volume manager's query.
#include <cstdio>
#include <cstring>

#include "kernel/wildcard.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"

namespace {

// Megabytes of a page count (4096-byte pages).
int32_t PagesToMb(int32_t pages) { return pages / 256; }

// Any status other than offline and stale counts as synchronised, so a state added to the volume
// manager would show as SS_COPY_SYNCD until it gets a line here.
int32_t CopyStatus(uint8_t lvmStatus) {
  if (lvmStatus == LVM_QUERY_OFFLINE) return SS_COPY_OFFLINE;
  if (lvmStatus == LVM_QUERY_STALE) return SS_COPY_STALE;
  return SS_COPY_SYNCD;
}

// EncodePattern rewrites its buffer in place, so it works on a local copy and the caller's pattern
// stays usable for the next volume. A null pattern matches every name; one that EncodePattern
// refuses matches none, which makes the query run to its end without an error.
bool Matches(const char* pattern, const char* name) {
  if (pattern == nullptr) return true;
  char encoded[SS_LVM_NAME_SIZE];
  std::snprintf(encoded, sizeof(encoded), "%s", pattern);
  int length = static_cast<int>(std::strlen(encoded));
  if (EncodePattern(encoded, length) != 0) return false;
  return Match(name, static_cast<int>(std::strlen(name)), encoded, length) == 1;
}

}  // namespace

int ssOpenQueryDbVolume(tmTxnDesc*, ssLvmQueryDesc* query) {
  std::memset(&query->lvmQuery, 0, sizeof(query->lvmQuery));
  query->lvmQuery.lvId = LVM_DB;
  return lvmQueryVolOpen(&query->lvmQuery) == 0 ? 0 : 1;
}

// One matching copy name is enough to return the volume, and then all its copies are filled in,
// not just the matching one. The log volume query runs through here too; the lvId set at open
// tells them apart.
int ssGetNextDbVolume(ssLvmQueryDesc* query) {
  LvmVolQuery& lq = query->lvmQuery;
  for (;;) {
    if (lvmQueryVolNext(&lq) != 0) return SS_QUERY_END;
    int copies = lq.copies < SS_LVM_QUERY_COPIES ? lq.copies : SS_LVM_QUERY_COPIES;
    bool match = false;
    for (int c = 0; c < copies; ++c) match = match || Matches(query->pattern, lq.names[c]);
    if (!match) continue;
    for (int c = 0; c < SS_LVM_QUERY_COPIES; ++c) {
      if (c < copies) {
        std::snprintf(query->names[c], SS_LVM_NAME_SIZE, "%s", lq.names[c]);
        query->status[c] = query->names[c][0] != '\0' ? CopyStatus(lq.status[c]) : SS_COPY_NONE;
      } else {
        query->names[c][0] = '\0';
        query->status[c] = SS_COPY_NONE;
      }
    }
    // Free space is the difference of the two rounded figures: 1000 volume pages and 300 assigned
    // give 3 - 1 = 2 MB.
    query->availableMb = PagesToMb(lq.volumePages);
    query->allocatedMb = PagesToMb(lq.assignedPages);
    query->freeMb = query->availableMb - query->allocatedMb;
    return 0;
  }
}

int ssCloseQueryDbVolume(ssLvmQueryDesc*) { return 0; }
