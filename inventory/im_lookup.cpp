// Look-ups of an object by its id: its "Object.Ids" row and the primary row
// of its copy type, and the display helpers of object names and types.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"
#include "contract/sm_desc.h"

using namespace im;

namespace im {

int FetchObjIds(tmTxnDesc* txn, uint64_t objId, IdsRow* row, imTxnDesc** descriptor) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  *descriptor = d;
  if (d->objIdsHandle == nullptr) {
    int rc = tbOpen(txn, kObjectIds, &d->objIdsHandle);
    if (rc != 0) {
      d->objIdsHandle = nullptr;
      outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
      return IM_INTERNAL;
    }
  }
  std::memset(row->col, 0, sizeof(row->col));
  Int64(row->col[0], objId);
  int rc = tbFetch(d->objIdsHandle, row->col, row->buffer, sizeof(row->buffer));
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  return 0;
}

void ArchiveKey(const IdsRow& ids, uint64_t objId, ColumnVector* row) {
  row[0] = ids.col[2];
  row[1] = ids.col[3];
  Int8(row[2], static_cast<uint8_t>(tbIntColumn(ids.col[4], 0)));
  row[3] = ids.col[5];
  row[4] = ids.col[6];
  row[5] = ids.col[7];
  Int64(row[6], objId);
}

}  // namespace im

namespace {

void Sizes(const IdsRow& ids, uint64_t* size, int16_t* hdrSize) {
  if (size != nullptr) *size = GetInt64(ids.col[8]);
  if (hdrSize != nullptr) *hdrSize = static_cast<int16_t>(tbIntColumn(ids.col[9], 0));
}

// Fetches the primary row whose key is set in `row` into the caller's
// buffer: 0, 2, or 19 after message 106 (a row larger than the buffer
// included: nothing is written past it).
int FetchPrimary(TableHandle* h, const char* table, ColumnVector* row, void* buffer, int size) {
  int rc = tbFetch(h, row, buffer, size);
  if (rc == 0 || rc == TB_NOT_FOUND) return rc;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

int OpenCached(tmTxnDesc* txn, TableHandle** handle, const char* table) { return OpenHandle(txn, handle, table); }

}  // namespace

// The fetch fills the data columns only: the key texts of `row` still point
// into the caller-side copy of the id row, which ends with this call. They
// are copied into the caller's buffer after the data texts; a row whose
// keys do not fit there too is refused (19), nothing written past it.
int im::KeepKeyTexts(ColumnVector* row, int keyCount, int columns, void* buffer, int size, const char* table) {
  auto* base = static_cast<unsigned char*>(buffer);
  size_t used = 0;
  for (int i = keyCount; i < columns; ++i) {
    const ColumnVector& c = row[i];
    if (c.type != TB_COL_STRING || c.pointer == nullptr) continue;
    auto* at = static_cast<unsigned char*>(c.pointer);
    if (at >= base && at < base + size) used = std::max(used, static_cast<size_t>(at - base) + c.value);
  }
  for (int i = 0; i < keyCount; ++i) {
    ColumnVector& c = row[i];
    if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value == 0) continue;
    if (used + c.value > static_cast<size_t>(size)) {
      outMsgf(106, __FILE__, __LINE__, TB_TOO_LONG, table);
      return IM_INTERNAL;
    }
    std::memcpy(base + used, c.pointer, c.value);
    c.pointer = base + used;
    used += c.value;
  }
  return 0;
}

int ImGetBackupRow(tmTxnDesc* txn, uint64_t objId, ColumnVector* row, void* buffer, int size, uint64_t* objSize,
                   int16_t* hdrSize) {
  IdsRow ids;
  imTxnDesc* d = nullptr;
  int rc = FetchObjIds(txn, objId, &ids, &d);
  if (rc != 0) return rc;
  if (tbIntColumn(ids.col[1], 0) != 1) {
    TRACE(TR_OBJSET, "Copy type not backup for object %d.%d\n", static_cast<int>(objId >> 32),
          static_cast<int>(objId));
    return IM_NOT_FOUND;
  }
  if (OpenCached(txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  for (int state : {1, 2}) {
    std::memset(row, 0, sizeof(ColumnVector) * 19);
    row[0] = ids.col[2];
    row[1] = ids.col[3];
    Int8(row[2], static_cast<uint8_t>(state));
    Int8(row[3], static_cast<uint8_t>(tbIntColumn(ids.col[4], 0)));
    row[4] = ids.col[5];
    row[5] = ids.col[6];
    row[6] = ids.col[7];
    Int64(row[7], objId);
    rc = FetchPrimary(d->backupHandle, kBackupObjects, row, buffer, size);
    if (rc == 0) {
      if (KeepKeyTexts(row, 8, 19, buffer, size, kBackupObjects) != 0) return IM_INTERNAL;
      Sizes(ids, objSize, hdrSize);
      return 0;
    }
    if (rc != TB_NOT_FOUND) return rc;
  }
  OUT_DIAG("Primary row for %s object %d.%d not found(rc = %d).\n", "backup", static_cast<int>(objId >> 32),
           static_cast<int>(objId), rc);
  return IM_INTERNAL;
}

int ImGetBackupRows(tmTxnDesc* txn, const uint64_t* objIds, int count, ColumnVector* rows, unsigned char* buffers,
                    int size, uint64_t* objSizes, int16_t* hdrSizes, int* codes, ImRowsSpace* space) {
  for (int i = 0; i < count; ++i) codes[i] = IM_INTERNAL;
  if (count <= 0) return 0;
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (d->objIdsHandle == nullptr && tbOpen(txn, kObjectIds, &d->objIdsHandle) != 0) {
    d->objIdsHandle = nullptr;
    return IM_INTERNAL;
  }
  if (OpenCached(txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  // The id rows of all, then the primary rows: the active state first, the
  // inactive one for those not found there.
  ImRowsSpace own;
  if (space == nullptr) space = &own;
  std::vector<ColumnVector>& ids = space->ids;
  ids.assign(static_cast<size_t>(count) * kObjIdsCols, ColumnVector{});
  unsigned char* idTexts = space->idTexts.Reserve(static_cast<size_t>(count) * TB_ROW_BUFFER_SIZE);
  std::vector<int> idCodes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) Int64(ids[static_cast<size_t>(i) * kObjIdsCols], objIds[i]);
  if (tbFetchKeys(d->objIdsHandle, ids.data(), kObjIdsCols, count, idTexts, TB_ROW_BUFFER_SIZE, idCodes.data()) != 0)
    return IM_INTERNAL;
  std::vector<int> asked;  // the objects whose primary row is asked, by slot
  for (int i = 0; i < count; ++i)
    if (idCodes[static_cast<size_t>(i)] == 0 && tbIntColumn(ids[static_cast<size_t>(i) * kObjIdsCols + 1], 0) == 1)
      asked.push_back(i);
  std::vector<ColumnVector>& keys = space->keys;
  keys.resize(asked.size() * kBackupCols);
  std::vector<int> rowCodes(asked.size());
  unsigned char* texts = space->texts.Reserve(asked.size() * static_cast<size_t>(size));
  for (int state : {1, 2}) {
    if (asked.empty()) break;
    for (size_t k = 0; k < asked.size(); ++k) {
      const ColumnVector* id = &ids[static_cast<size_t>(asked[k]) * kObjIdsCols];
      ColumnVector* row = &keys[k * kBackupCols];
      std::memset(row, 0, sizeof(ColumnVector) * kBackupCols);
      row[0] = id[2];
      row[1] = id[3];
      Int8(row[2], static_cast<uint8_t>(state));
      Int8(row[3], static_cast<uint8_t>(tbIntColumn(id[4], 0)));
      row[4] = id[5];
      row[5] = id[6];
      row[6] = id[7];
      Int64(row[7], objIds[asked[k]]);
    }
    if (tbFetchKeys(d->backupHandle, keys.data(), kBackupCols, static_cast<int>(asked.size()), texts, size,
                    rowCodes.data()) != 0)
      return IM_INTERNAL;
    std::vector<int> missed;
    for (size_t k = 0; k < asked.size(); ++k) {
      const int i = asked[k];
      if (rowCodes[k] == TB_NOT_FOUND) {
        missed.push_back(i);
        continue;
      }
      if (rowCodes[k] != 0) continue;  // asked alone, for its own message
      ColumnVector* row = rows + static_cast<size_t>(i) * kBackupCols;
      unsigned char* buffer = buffers + static_cast<size_t>(i) * static_cast<size_t>(size);
      std::memcpy(row, &keys[k * kBackupCols], sizeof(ColumnVector) * kBackupCols);
      // The data texts point into this call's copy: they move to the
      // caller's buffer, where the key texts follow them. Only the bytes
      // they take are copied.
      unsigned char* from = &texts[k * static_cast<size_t>(size)];
      size_t used = 0;
      for (int c = 8; c < kBackupCols; ++c) {
        const ColumnVector& col = row[c];
        const auto* at = static_cast<const unsigned char*>(col.pointer);
        if (col.type == TB_COL_STRING && at != nullptr && at >= from && at < from + size)
          used = std::max(used, std::min(static_cast<size_t>(at - from) + col.value, static_cast<size_t>(size)));
      }
      std::memcpy(buffer, from, used);
      for (int c = 8; c < kBackupCols; ++c) {
        ColumnVector& col = row[c];
        auto* at = static_cast<unsigned char*>(col.pointer);
        if (col.type == TB_COL_STRING && at != nullptr && at >= from && at < from + size)
          col.pointer = buffer + (at - from);
      }
      if (KeepKeyTexts(row, 8, kBackupCols, buffer, size, kBackupObjects) != 0) continue;
      IdsRow sized;
      std::memcpy(sized.col, &ids[static_cast<size_t>(i) * kObjIdsCols], sizeof sized.col);
      Sizes(sized, &objSizes[i], &hdrSizes[i]);
      codes[i] = 0;
    }
    asked.swap(missed);
    keys.resize(asked.size() * kBackupCols);
  }
  return 0;
}

int ImGetArchiveRow(tmTxnDesc* txn, uint64_t objId, ColumnVector* row, void* buffer, int size, uint64_t* objSize,
                    int16_t* hdrSize) {
  IdsRow ids;
  imTxnDesc* d = nullptr;
  int rc = FetchObjIds(txn, objId, &ids, &d);
  if (rc != 0) return rc;
  int copyType = tbIntColumn(ids.col[1], 0);
  if (copyType != 2 && copyType != 5) {
    OUT_DIAG("Copy type not archive for object %d.%d\n", static_cast<int>(objId >> 32), static_cast<int>(objId));
    return IM_NOT_FOUND;
  }
  if (OpenCached(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  std::memset(row, 0, sizeof(ColumnVector) * 15);
  ArchiveKey(ids, objId, row);
  rc = FetchPrimary(d->archiveHandle, kArchiveObjects, row, buffer, size);
  if (rc == 0) {
    if (KeepKeyTexts(row, 7, 15, buffer, size, kArchiveObjects) != 0) return IM_INTERNAL;
    Sizes(ids, objSize, hdrSize);
    return 0;
  }
  if (rc != TB_NOT_FOUND) return rc;
  OUT_DIAG("Primary row for %s object %d.%d not found(rc = %d).\n", "archive", static_cast<int>(objId >> 32),
           static_cast<int>(objId), rc);
  return IM_INTERNAL;
}

int ImGetSpaceMgRow(tmTxnDesc* txn, uint64_t objId, ColumnVector* row, void* buffer, int size, uint64_t* objSize) {
  IdsRow ids;
  imTxnDesc* d = nullptr;
  int rc = FetchObjIds(txn, objId, &ids, &d);
  if (rc != 0) return rc;
  if (tbIntColumn(ids.col[1], 0) != 4) {
    OUT_DIAG("Copy type not SPACEMG for object %d.%d\n", static_cast<int>(objId >> 32), static_cast<int>(objId));
    return IM_NOT_FOUND;
  }
  if (OpenCached(txn, &d->spaceManHandle, kSpaceManObjects) != 0) return IM_INTERNAL;
  std::memset(row, 0, sizeof(ColumnVector) * 12);
  row[0] = ids.col[2];
  row[1] = ids.col[3];
  Int8(row[2], 1);
  row[3] = ids.col[5];
  rc = FetchPrimary(d->spaceManHandle, kSpaceManObjects, row, buffer, size);
  if (rc == 0) {
    if (KeepKeyTexts(row, 4, 12, buffer, size, kSpaceManObjects) != 0) return IM_INTERNAL;
    Sizes(ids, objSize, nullptr);
    return 0;
  }
  if (rc != TB_NOT_FOUND) return rc;
  OUT_DIAG("Primary row for %s object %d.%d not found(rc = %d).\n", "space managed", static_cast<int>(objId >> 32),
           static_cast<int>(objId), rc);
  return IM_INTERNAL;
}

int imObjTypeToMsg(int objType) {
  switch (objType) {
    case 1: return 23633;
    case 2: return 23632;
    case 5: return 23647;
    case 6: return 23648;
    case 9: return 23650;
    case 10: return 23649;
    case 11: return 23651;
    case 12: return 23652;
    case 13: return 23653;
    case 14: return 23654;
    case 15: return 23655;
    case 16: return 23656;
    default: return 23657;
  }
}

int imAuditExistsObject(tmTxnDesc* transaction, uint64_t objId, void*, int* exists) {
  if (exists != nullptr) *exists = 0;
  IdsRow row;
  imTxnDesc* d = nullptr;
  int rc = FetchObjIds(transaction, objId, &row, &d);
  if (rc == IM_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  if (exists != nullptr) *exists = 1;
  return 0;
}

int imGetObjectSize(SessionDescriptor* /*session*/, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut) {
  // A short read of the object's "Object.Ids" row in a transaction of its
  // own.
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return IM_INTERNAL;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kObjectIds, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  IdsRow row;
  std::memset(row.col, 0, sizeof(row.col));
  Int64(row.col[0], (static_cast<uint64_t>(objectId.hi) << 32) | objectId.lo);
  rc = tbFetch(h, row.col, row.buffer, sizeof(row.buffer));
  tmEnd(txn);
  if (rc != 0) return IM_INTERNAL;
  uint64_t size = GetInt64(row.col[8]);
  if (sizeOut != nullptr) *sizeOut = HiLo64{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  if (headerSizeOut != nullptr) *headerSizeOut = tbIntColumn(row.col[9], 0);
  return 0;
}

int imGetObjectSizeIn(tmTxnDesc* txn, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut) {
  IdsRow row;
  imTxnDesc* d = nullptr;
  int rc = FetchObjIds(txn, (static_cast<uint64_t>(objectId.hi) << 32) | objectId.lo, &row, &d);
  if (rc != 0) return rc;
  uint64_t size = GetInt64(row.col[8]);
  if (sizeOut != nullptr) *sizeOut = HiLo64{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  if (headerSizeOut != nullptr) *headerSizeOut = tbIntColumn(row.col[9], 0);
  return 0;
}

int ImGetActiveVersion(tmTxnDesc* txn, const InvObjDesc* object, TableHandle* handle, ColumnVector* row,
                       void* buffer, int size) {
  TableHandle* h = handle;
  if (h == nullptr) {
    imTxnDesc* d = ImParticipate(txn);
    if (d == nullptr) return IM_NO_MEMORY;
    if (OpenCached(txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
    h = d->backupHandle;
  }
  std::memset(row, 0, sizeof(ColumnVector) * 19);
  Int32(row[0], object->nodeId);
  Int32(row[1], object->fsId);
  Int8(row[2], 1);
  Int8(row[3], object->objType);
  Text(row[4], object->hlName, object->hlLength);
  Text(row[5], object->llName, object->llLength);
  Int32(row[6], object->cgId);
  int rc = tbAbbrev(h, row, 7, buffer, size);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return IM_NO_ACTIVE_VERSION;
  outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
  return IM_INTERNAL;
}
