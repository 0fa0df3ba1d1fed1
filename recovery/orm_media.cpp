// The offsite volume queries the media commands use: the query of the
// storage-pool volumes by name and pool patterns, and the offsite-movement
// state of a copy-pool volume as its own record gives it.
#include <cstring>

#include "kernel/date.h"
#include "recovery/rvx.h"
#include "storage/ss.h"

namespace {
constexpr int kLockRefused = 5;
constexpr int kFailed = 132;
constexpr int kSsLockRefused = 262;
constexpr int kMountable = 1;
constexpr int kNotMountable = 2;
constexpr int kAccessReadWrite = 0;
constexpr int kAccessReadOnly = 1;
}  // namespace

int ormOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                       const char* poolPattern) {
  if (query == nullptr) return kFailed;
  std::memset(query, 0, sizeof *query);
  query->volPattern = volPattern != nullptr && volPattern[0] != '\0' ? volPattern : nullptr;
  query->poolPattern = poolPattern != nullptr && poolPattern[0] != '\0' ? poolPattern : nullptr;
  int rc = ssOpenQueryVolume(transaction, query);
  if (rc == 0) return 0;
  return rc == kSsLockRefused ? kLockRefused : kFailed;
}

int ormGetCurCpVolState(tmTxnDesc*, VolumeQuery* query, void*, void*, int* state, unsigned char* date) {
  if (query == nullptr || state == nullptr) return kFailed;
  *state = query->access == kAccessReadWrite || query->access == kAccessReadOnly ? kMountable : kNotMountable;
  if (date != nullptr) DateToBytes(query->moveDate, date);
  return 0;
}
