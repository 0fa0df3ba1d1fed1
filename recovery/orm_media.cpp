// The offsite volume queries the media commands use: the query of the
// storage-pool volumes by name and pool patterns, and the offsite-movement
// state of a copy-pool volume as its own record gives it, and the volume
// lists of a media move.
#include <cstdio>
#include <cstring>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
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
constexpr int kNoMemory = 30;

void CopyText(char* target, size_t size, const char* text) {
  if (text == nullptr) text = "";
  const size_t n = strnlen(text, size - 1);
  std::memcpy(target, text, n);
  target[n] = '\0';
}

OrmStgVol* Append(OrmStgVolList* list, const char* volName) {
  if (list == nullptr) return nullptr;
  auto* v = static_cast<OrmStgVol*>(PK_ALLOC(sizeof(OrmStgVol)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "stgVolEntry", static_cast<int>(sizeof(OrmStgVol)));
    return nullptr;
  }
  std::memset(v, 0, sizeof *v);
  CopyText(v->volName, sizeof v->volName, volName);
  if (list->tail != nullptr) list->tail->next = v;
  else list->head = v;
  list->tail = v;
  ++list->count;
  return v;
}

void FreeList(OrmStgVolList* list) {
  if (list == nullptr) return;
  for (OrmStgVol* v = list->head; v != nullptr;) {
    OrmStgVol* next = v->next;
    PK_FREE(v);
    v = next;
  }
  std::memset(list, 0, sizeof *list);
}
}  // namespace

int ormAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName) {
  return Append(list, volName) != nullptr ? 0 : kNoMemory;
}

int ormAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library) {
  if (volume == nullptr) return kFailed;
  OrmStgVol* v = Append(list, volume->volName);
  if (v == nullptr) return kNoMemory;
  CopyText(v->poolName, sizeof v->poolName, volume->poolName);
  CopyText(v->location, sizeof v->location, volume->location);
  CopyText(v->className, sizeof v->className, volume->className);
  CopyText(v->libName, sizeof v->libName, library);
  return 0;
}

void ormFreeSingleStgVolList(OrmStgVolList* list) { FreeList(list); }
void ormFreeMultiStgVolList(OrmStgVolList* list) { FreeList(list); }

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
