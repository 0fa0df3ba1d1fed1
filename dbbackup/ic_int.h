// Declarations shared by the files of database backup and the volume
// history: the table's columns, a row read into owned texts, and the
// table-failure mapping of the services.
#pragma once

#include <string>

#include "database/tbcol.h"
#include "dbbackup/ic.h"
#include "kernel/out.h"
#include "table/tb.h"

namespace ic {

// The functions a test installed for the backup-set entries (null: none).
IcAddObjectSetVolumeFunc AddObjectSetVolumeSeam();
IcGetObjectSetVolsFunc GetObjectSetVolsSeam();

inline constexpr const char* kVolHist = "Seq.Volume.History";
inline constexpr const char* kOldVolHist = "Sequential.Volume.History";
inline constexpr int kColumns = 15;
inline constexpr int kKeyColumns = 7;

// Columns of a volume history row.
enum {
  kDateTime = 0,
  kType = 1,
  kBackupSeries = 2,
  kBackupOperation = 3,
  kBackupStream = 4,
  kVolumeSeq = 5,
  kUnique = 6,
  kVolumeName = 7,
  kDevClass = 8,
  kCommand = 9,
  kLocation = 10,
  kOrmDate = 11,
  kOrmState = 12,
};

// One row with its texts copied out of the fetch buffer.
struct VhRow {
  int32_t dateTime = 0;
  int32_t type = 0;  // stored code
  int32_t series = 0;
  int32_t operation = 0;
  int32_t stream = 0;
  int32_t volumeSeq = 0;
  int32_t unique = 0;
  std::string volume;
  std::string devClass;
  std::string command;
  std::string location;
  bool hasCommand = false;
  bool hasLocation = false;
  bool hasOrmDate = false;
  unsigned char ormDate[6] = {};
  int32_t ormState = 0;
};
void ReadRow(const ColumnVector* c, VhRow* row);
// The next row of a scan under `h`, read into *row: 0, TB_NOT_FOUND at the
// end, or the fetch's code.
inline int FetchNextRow(TableHandle* h, VhRow* row) {
  ColumnVector c[kColumns]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(h, c, buffer, sizeof buffer);
  if (rc == 0) ReadRow(c, row);
  return rc;
}
// The columns of `row` (texts point into it); key columns only when `keyOnly`.
void BuildRow(const VhRow& row, ColumnVector* c, bool keyOnly = false);

// Scans the whole table in `direction` (0 oldest first) under the handle,
// which the caller closes with CloseScan; `visit` returns true to stop. 0 at
// the end or a stop; 6 after 101, 105 or 106.
template <typename Visit>
int ScanAll(tmTxnDesc* t, TableHandle** handle, int direction, Visit visit) {
  *handle = nullptr;
  int rc = tbOpen(t, kVolHist, handle);
  if (rc != 0) {
    *handle = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  tbScanDirection(*handle, direction == 0 ? 1 : -1);
  if (tbSearchBounds(*handle, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kVolHist);
    return 6;
  }
  for (;;) {
    ColumnVector c[kColumns]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = direction == 0 ? tbFetchNext(*handle, c, buffer, sizeof buffer)
                        : tbFetchPrev(*handle, c, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kVolHist);
      return 6;
    }
    VhRow row;
    ReadRow(c, &row);
    if (visit(row)) return 0;
  }
}

inline void CloseScan(tmTxnDesc* t, TableHandle* h) {
  if (h != nullptr) tbCloseScan(t, h);
}

// Table codes 4 and 5 as 1 and 2 after messages 4514 and 4515; another code
// as 6 after `message` (101 to 106) naming the call site.
int TableFailure(int rc, int message, const char* file, int line);
#define IC_TABLE_FAILURE(rc, message) ic::TableFailure((rc), (message), __FILE__, __LINE__)

// A transaction's end as the services answer it: 0, or 6 after message
// 2183 (aborted) or 107.
int EndTxn(tmTxnDesc* transaction, const char* file, int line);

// Stored types that keep a volume in use (database dumps and backups,
// exports, snapshots, plan files, backup sets).
bool KeepsVolume(int storedType);

// The refresh flags in the server role (ic_refresh.cpp).
int StartRefreshThread();
void StopRefreshThread();
// Ends the backup trigger's agent and thread (the server role's halt).
void IcStopTrigger();
// The backup trigger's settings and flags, as SHOW ICVARS prints them.
struct IcTriggerView {
  int32_t defined;
  int32_t logFullPct;
  int32_t maxIncr;
  int32_t byVol;
  int32_t compress;
  int32_t check;
  int32_t running;
  char fullClass[31];
  char incrClass[31];
};
void IcGetTriggerView(IcTriggerView* view);

// One volume-list record (type 13) or series record (type 12) of `size`
// bytes checked and read as the roll-forward reads it (a list record's
// LSNs are not followed); a volume record's volumes whose stream overlaps
// `first` to `last` are counted in *volumes. 0, 3 or 6.
int IcParseVolumeListForTest(const unsigned char* data, size_t size, uint32_t first, uint32_t last,
                             int32_t* volumes);

}  // namespace ic

// The calls up the floors through the vector of icSetCatalogueCalls
// (dbbackup/ic_catalogue_calls.cpp), answering as ic.h says for an empty
// slot.
int IcCatalogueExistsObject(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists);
