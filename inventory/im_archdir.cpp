// Whether an archived directory is still needed: expiration removes a
// directory copy only when no live file copy of the same owner (and the same
// description, unless told to ignore it) lies below it. The search reads
// "Archive.Objects" by the directory's path prefix, or, for a node whose
// index is in the reorganised form, only the index rows of the directory's
// own description.
#include <cstring>
#include <string_view>

#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

using namespace im;

namespace {

constexpr int kPathSize = 1024;
constexpr int kProgressEvery = 100;
constexpr int kProgressDirs = 2;

std::string_view View(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return {static_cast<const char*>(c.pointer), c.value};
}

// The scan's count of visited rows and the progress it reports.
struct Visits {
  int (*progress)(void*, int, int, int);
  void* argument;
  int total = 0;
  int sinceReport = 0;

  // 0 to go on; 24 when expiration has ended; another code of the callback.
  int Report() {
    int rc = progress(argument, kProgressDirs, sinceReport, 0);
    sinceReport = 0;
    if (rc == 0) {
      TRACE(TR_IMEXP, "Processing arch dir referenced check.\n");
    } else if (rc == IM_STATS_ENDED) {
      TRACE(TR_IMEXP, "Recognize expiration completed - ending check for arch dir reference.\n");
    } else {
      TRACE(TR_IMEXP, "Error %d updating expiration deletion stats for arch dir reference.\n", rc);
    }
    return rc;
  }
  int Visit() {
    ++total;
    if (progress == nullptr || ++sinceReport < kProgressEvery) return 0;
    return Report();
  }
  int End(int rc) {
    if (rc == 0 && progress != nullptr && sinceReport > 0) return Report();
    return rc;
  }
};

// The path below the directory (`path`, `*length` bytes) and the upper
// bound of the names that begin with it (`upper`, kPathSize bytes: the path
// followed by bytes 0xFF).
void PathPrefix(const ColumnVector* dir, char* path, int* length, char* upper) {
  std::string_view hl = View(dir[3]), ll = View(dir[4]);
  if (psHasUnicodeTag(hl.data(), static_cast<int>(hl.size()))) {
    hl.remove_suffix(UNICODE_TAG_LENGTH);
    if (ll.size() > UNICODE_TAG_LENGTH - 1) ll.remove_suffix(UNICODE_TAG_LENGTH);
  }
  if (!ll.empty() && ll[0] == '\0') ll = {};
  int n = 0;
  auto put = [&](std::string_view part) {
    size_t room = static_cast<size_t>(kPathSize - n);
    size_t take = part.size() < room ? part.size() : room;
    std::memcpy(path + n, part.data(), take);
    n += static_cast<int>(take);
  };
  put(hl);
  put(ll);
  if (n > 1 && !hl.empty()) put(hl.substr(0, 1));
  std::memset(upper, 0xFF, kPathSize);
  std::memcpy(upper, path, static_cast<size_t>(n));
  *length = n;
}

// A live file copy of the owner (and description) below the directory in
// "Archive.Objects": 0 with *unreferenced cleared when one is found.
int ScanInIMAR(imTxnDesc* d, const ColumnVector* dir, const char* path, int pathLength, const char* upper,
               int ignoreDescr, int* unreferenced, Visits* visits) {
  if (OpenHandle(d->transaction, &d->archiveScanHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  ColumnVector low[4] = {}, high[4] = {};
  low[0] = dir[0];
  low[1] = dir[1];
  Int8(low[2], 2);
  Text(low[3], path, pathLength);
  high[0] = low[0];
  high[1] = low[1];
  high[2] = low[2];
  Text(high[3], upper, kPathSize);
  if (tbSearchBounds(d->archiveScanHandle, low, 4, 0, high, 4, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kArchiveObjects);
    return IM_INTERNAL;
  }
  ArchiveRow row;
  int rc = 0;
  while ((rc = tbFetchNext(d->archiveScanHandle, row.col, row.buffer, sizeof row.buffer)) == 0) {
    if (!IsZeroDate(row.col[7]) && View(row.col[9]) == View(dir[9]) &&
        (ignoreDescr || View(row.col[10]) == View(dir[10]))) {
      *unreferenced = 0;
      return visits->End(0);
    }
    if ((rc = visits->Visit()) != 0) return rc;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  return visits->End(0);
}

// The same search through the index rows of the directory's description
// (the reorganised form holds the names in its key).
int ScanInIMDO(imTxnDesc* d, const ColumnVector* dir, const char* path, int pathLength, const char* upper,
               int* unreferenced, Visits* visits) {
  tmTxnDesc* txn = d->transaction;
  if (OpenHandle(txn, &d->descriptionsHandle, kDescriptions) != 0) return IM_INTERNAL;
  ColumnVector descr[kDescrCols] = {};
  unsigned char descrBuffer[TB_ROW_BUFFER_SIZE];
  descr[0] = dir[0];
  descr[1] = dir[10];
  descr[2] = dir[9];
  if (descr[1].type != TB_COL_STRING) Text(descr[1], "", 0);
  if (descr[2].type != TB_COL_STRING) Text(descr[2], "", 0);
  int rc = tbFetch(d->descriptionsHandle, descr, descrBuffer, sizeof descrBuffer);
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kDescriptions);
    return IM_INTERNAL;
  }
  if (OpenIMDOTable(txn, &d->descrScanHandle) != 0) return IM_INTERNAL;
  if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  ColumnVector low[5] = {}, high[5] = {};
  low[0] = dir[0];
  low[1] = descr[3];
  low[2] = dir[1];
  Int8(low[3], 2);
  Text(low[4], path, pathLength);
  for (int i = 0; i < 4; ++i) high[i] = low[i];
  Text(high[4], upper, kPathSize);
  if (tbSearchBounds(d->descrScanHandle, low, 5, 0, high, 5, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDescrObjects);
    return IM_INTERNAL;
  }
  ColumnVector idx[kDescrObjCols];
  unsigned char idxBuffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(d->descrScanHandle, idx, idxBuffer, sizeof idxBuffer)) == 0) {
    ArchiveRow row;
    std::memset(row.col, 0, sizeof row.col);
    row.col[0] = idx[0];
    for (int i = 1; i < 7; ++i) row.col[i] = idx[i + 1];
    int f = tbFetch(d->archiveHandle, row.col, row.buffer, sizeof row.buffer);
    if (f != 0) {
      outMsgf(106, __FILE__, __LINE__, f, kArchiveObjects);
      return IM_INTERNAL;
    }
    if (!IsZeroDate(row.col[7])) {
      *unreferenced = 0;
      return visits->End(0);
    }
    if ((rc = visits->Visit()) != 0) return rc;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kDescrObjects);
    return IM_INTERNAL;
  }
  return visits->End(0);
}

}  // namespace

int ImIsArchDirReferenced(tmTxnDesc* txn, uint64_t objId, TableHandle* /*archive*/, ColumnVector* given,
                          int ignoreDescr, int* unreferenced, int* isDir, int (*progress)(void*, int, int, int),
                          void* progressArg) {
  *unreferenced = 1;
  *isDir = 0;
  unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  ArchiveRow fetched;
  ColumnVector* dir = given;
  if (dir == nullptr) {
    int rc = ImGetArchiveRow(txn, objId, fetched.col, fetched.buffer, sizeof fetched.buffer, nullptr);
    if (rc != 0) return rc;
    dir = fetched.col;
  }
  int type = tbIntColumn(dir[2], 0);
  if (type != 1) return 0;
  *isDir = 1;
  if (IsZeroDate(dir[7])) {
    OUT_DIAG("Object %x.%x of type %x is already expired\n", hi, lo, type);
    return IM_INTERNAL;
  }
  char path[kPathSize], upper[kPathSize];
  int pathLength = 0;
  PathPrefix(dir, path, &pathLength, upper);

  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  int32_t nodeId = tbIntColumn(dir[0], 0), fsId = tbIntColumn(dir[1], 0);
  if (d->indexNode != nodeId || d->descrTableState == 0) {
    d->descrTableState = 0;
    d->descrTableHandle = nullptr;
    d->descrTableName[0] = '\0';
    d->codePage = kCodePageUnknown;
    d->indexNode = nodeId;
    d->indexFs = fsId;
    int converted = 0;
    int rc = ImIsArchConverted(txn, nodeId, 1, &d->descriptionsHandle, &converted);
    if (rc != 0) return rc;
    d->archConverted = static_cast<uint32_t>(converted);
    if (converted) {
      std::string_view owner = View(dir[9]);
      rc = ImGetDescrObjInfo(txn, nodeId, 1, DESCR_LOOKUP, 1, owner.data(), static_cast<int32_t>(owner.size()),
                             &d->descriptionsHandle, &d->descrTableHandle, &d->descrTableState, d->descrTableName);
      if (rc != 0) return rc;
    }
  }
  Visits visits{progress, progressArg};
  int rc = !ignoreDescr && d->archConverted && d->descrTableState == IDX_REORGED
               ? ScanInIMDO(d, dir, path, pathLength, upper, unreferenced, &visits)
               : ScanInIMAR(d, dir, path, pathLength, upper, ignoreDescr, unreferenced, &visits);
  TRACE(TR_ARCHD, "(%d:%d) scanned (%d) files testing directory(%u.%u)(%.*s) with final rc %d\n", nodeId, fsId,
        visits.total, hi, lo, pathLength, path, rc);
  return rc;
}
