// The logical files of a damaged aggregate copy that failed their check:
// AF.Damaged.Files (server id, aggregate id, pool id, logical file id, all
// key) beside the copy's mark in AF.Damaged (bitfile/README.md, "Damaged
// files of an aggregate").
#include <vector>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

// The recorded files of the copy, in id order: 0 or a table failure's code.
int ReadFiles(TableHandle* h, int32_t srvId, uint64_t aggrId, int32_t poolId,
              std::vector<uint64_t>* out) {
  ColumnVector key[4] = {tbInt32Column(srvId), I64(aggrId), tbInt32Column(poolId)};
  if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfDamagedFiles);
    return BF_INTERNAL;
  }
  for (;;) {
    ColumnVector row[4]{};
    int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return af::TableFailure(__FILE__, __LINE__, rc, 106, kAfDamagedFiles);
    out->push_back(Get64(row[3]));
  }
}

}  // namespace

int AfClearDamagedFiles(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t poolId) {
  TableHandle* h = nullptr;
  if (af::Open(t, kAfDamagedFiles, &h) != 0) return BF_INTERNAL;
  std::vector<uint64_t> files;
  int rc = ReadFiles(h, srvId, aggrId, poolId, &files);
  if (rc != 0) return rc;
  for (uint64_t id : files) {
    ColumnVector row[4] = {tbInt32Column(srvId), I64(aggrId), tbInt32Column(poolId), I64(id)};
    rc = tbDelete(h, row, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) {
      if (rc == TB_LOG_FULL) return af::TableFailure(__FILE__, __LINE__, rc, 104, kAfDamagedFiles);
      outMsgf(104, __FILE__, __LINE__, rc, kAfDamagedFiles);
      return BF_INTERNAL;
    }
  }
  return 0;
}

int AfSetDamagedFiles(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t poolId, const uint64_t* files,
                      int32_t count) {
  int rc = AfClearDamagedFiles(t, srvId, aggrId, poolId);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfDamagedFiles, &h) != 0) return BF_INTERNAL;
  for (int32_t i = 0; i < count; ++i) {
    ColumnVector row[4] = {tbInt32Column(srvId), I64(aggrId), tbInt32Column(poolId), I64(files[i])};
    rc = tbInsert(h, row);
    if (rc != 0 && rc != TB_DUPLICATE) return af::TableFailure(__FILE__, __LINE__, rc, 102, kAfDamagedFiles);
  }
  return 0;
}

int AfGetDamagedFiles(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t poolId, uint64_t** files,
                      int32_t* count) {
  *files = nullptr;
  *count = 0;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfDamagedFiles, &h) != 0) return BF_INTERNAL;
  std::vector<uint64_t> found;
  int rc = ReadFiles(h, srvId, aggrId, poolId, &found);
  if (rc != 0 || found.empty()) return rc;
  auto* list = static_cast<uint64_t*>(PK_ALLOC(sizeof(uint64_t) * found.size()));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "damaged files", static_cast<int>(sizeof(uint64_t) * found.size()));
    return BF_NO_MEMORY;
  }
  for (size_t i = 0; i < found.size(); ++i) list[i] = found[i];
  *files = list;
  *count = static_cast<int32_t>(found.size());
  return 0;
}

int AfIsFileRecordedDamaged(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t poolId, uint64_t fileId,
                            int* recorded) {
  *recorded = 0;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfDamagedFiles, &h) != 0) return BF_INTERNAL;
  ColumnVector row[4] = {tbInt32Column(srvId), I64(aggrId), tbInt32Column(poolId), I64(fileId)};
  int rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) *recorded = 1;
  else if (rc != TB_NOT_FOUND) return af::TableFailure(__FILE__, __LINE__, rc, 106, kAfDamagedFiles);
  return 0;
}
