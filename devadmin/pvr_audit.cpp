// The AUDITDB step of the device layer: the media-management tables checked
// against each other (inventory rows and drive rows whose library is gone,
// drive device types and models, library types), each check in its own
// transaction, and with FIX the repairs. See devadmin/README.md ("Audit").
#include <string>
#include <vector>

#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "library/mm.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kDrives = "MMS.Drives";
constexpr const char* kInventory = "MMS.Lib.Inventory";
// Result code for a failure shared by the helpers and the three checks; since it is nonzero, End
// aborts the transaction of the check that returns it.
constexpr int kFailed = 4;

// One record, filled once by pvrAudit, serves all three checks. control may be null; then no rows
// are counted and fix is false.
struct Audit {
  const char* name;
  AuditControl* control;
  bool fix;
};

void Examined(Audit& a) {
  if (a.control != nullptr) a.control->recordsProcessed.fetch_add(1);
}

// 0 the library has a row, 2 it has none, 4 a failure.
int FindLibEntry(tmTxnDesc* t, const std::string& library) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kLibraries, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kLibraries);
    return kFailed;
  }
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  // Only the key column is filled and no buffer is passed: the return code alone answers whether
  // the library has a row.
  row[0] = tbBytesColumn(library.data(), library.size());
  rc = tbFetch(h, row, nullptr, 0);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return 2;
  outMsgf(105, __FILE__, __LINE__, kLibraries);
  return kFailed;
}

// Turns a table return code into the check's result. A full database gives 7 and a full log 6, so
// that a caller can tell them from the other failures, which report `message` and give 4.
int RepairResult(Audit& a, int rc, int message, const char* table) {
  if (rc == 0) return 0;
  if (rc == TB_DB_FULL) {
    outMsgf(2028, a.name);
    return 7;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, a.name);
    return 6;
  }
  outMsgf(message, __FILE__, __LINE__, rc, table);
  return kFailed;
}

int DeleteRow(Audit& a, TableHandle* h, tb::CopiedRow& row, const char* table) {
  char buffer[TB_ROW_BUFFER_SIZE];
  return RepairResult(a, tbDelete(h, row.Cols(), buffer, sizeof buffer), 104, table);
}

// `column` is the index of the column the caller has already changed in the saved row.
int UpdateRow(Audit& a, TableHandle* h, tb::CopiedRow& row, int column, const char* table) {
  return RepairResult(a, tbUpdate(h, row.Cols(), column), 103, table);
}

// Begins the check's transaction, opens and locks, and reads every row.
int Begin(Audit& a, const char* table, int columns, const char* beginText, const char* lockText, tmTxnDesc** t,
          TableHandle** h, std::vector<tb::CopiedRow>* rows) {
  // A null transaction tells End that there is nothing to commit or abort. The failures further
  // down leave *t set, so End aborts those.
  if (tmBeginNamed(__FILE__, __LINE__, t) != 0) {
    *t = nullptr;
    outDiagf(__FILE__, __LINE__, "%s", beginText);
    return kFailed;
  }
  int rc = tbOpen(*t, table, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  // The lock comes before the scan so that the rows are read under it. Mode 6 is asked for when
  // rows may be changed, 3 when they are only reported. lockText is a format that takes the audit
  // name and then the code.
  rc = MmsLockUniverse(*t, a.fix ? 6 : 3);
  if (rc != 0) {
    outDiagf(__FILE__, __LINE__, lockText, a.name, rc);
    return kFailed;
  }
  if (tbSearchBounds(*h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return kFailed;
  }
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    rc = tbFetchNext(*h, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    // The normal way out of the scan; an empty table also ends here, with 0 and no rows.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, table);
      return kFailed;
    }
    // The next fetch reuses the buffer, so each row is taken over before it. With the rows in
    // memory, the repairs run after the scan and not in the middle of it.
    rows->emplace_back(columns);
    rows->back().Take(row.data());
  }
}

// Ends the check's transaction: its result, or 4 when it does not commit.
int End(Audit& a, tmTxnDesc* t, int result) {
  if (t == nullptr) return result;
  // A failed check is rolled back whole: repairs already made to earlier rows in the same
  // transaction are undone with it.
  if (result != 0) {
    tmAbort(t);
    return result;
  }
  // The transaction's text form is made before tmEnd, because the messages below need it after the
  // transaction has ended.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) outMsgf(2184, tid, a.name);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return kFailed;
}

int AuditInventory(Audit& a) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int rc = Begin(a, kInventory, MMS_INV_COLUMNS, "Error beginning PVR transaction.~",
                 "%s: Failue in locking the physical volume repository information (%d)~", &t, &h, &rows);
  for (size_t i = 0; rc == 0 && i < rows.size(); ++i) {
    tb::CopiedRow& row = rows[i];
    Examined(a);
    std::string library = row.Text(0), volume = row.Text(1);
    int found = FindLibEntry(t, library);
    // A failed lookup is not 2 either, so the continue below is taken and the loop condition then
    // ends the scan.
    if (found == kFailed) rc = kFailed;
    if (found != 2) continue;
    if (!a.fix) {
      outMsgf(4215, a.name, library.c_str(), volume.c_str());
      continue;
    }
    outMsgf(4216, a.name, library.c_str(), volume.c_str());
    rc = DeleteRow(a, h, row, kInventory);
  }
  return End(a, t, rc);
}

int AuditDrives(Audit& a) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int rc = Begin(a, kDrives, MMS_DRIVE_COLUMNS, "Error beginning PVR transaction.~",
                 "%s: Failue in locking physical volume repository information (%d).~", &t, &h, &rows);
  for (size_t i = 0; rc == 0 && i < rows.size(); ++i) {
    tb::CopiedRow& row = rows[i];
    Examined(a);
    std::string library = row.Text(0), drive = row.Text(1);
    int found = FindLibEntry(t, library);
    if (found == kFailed) {
      rc = kFailed;
      break;
    }
    // Without fix, a drive whose library is gone is reported and still goes through the type and
    // model checks below.
    if (found == 2) {
      if (a.fix) {
        // The row goes, and so does the rest of this scan: the next audit
        // finds the drives after it.
        outMsgf(4212, a.name, library.c_str(), drive.c_str());
        // The result goes on to End: 0 commits this one deletion, and any other code aborts it.
        rc = DeleteRow(a, h, row, kDrives);
        break;
      }
      outMsgf(4211, a.name, library.c_str(), drive.c_str());
    }
    int devType = row.Int(3);
    // Type 25 passes, 26 is reported, and 0xFFFF is let through. This check and the model check
    // only report, even with fix.
    if (devType != 0xFFFF && devType > 25) outMsgf(4213, a.name, library.c_str(), drive.c_str());
    int model = row.Int(4);
    if (model != 0 && model != 26 && model != 27 && model != 999) outMsgf(4214, a.name, library.c_str(), drive.c_str());
  }
  return End(a, t, rc);
}

int AuditLibrary(Audit& a) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int rc = Begin(a, kLibraries, MMS_LIB_COLUMNS, "Error beginning MMS transaction.~",
                 "%s: Failue in locking physical volume repository Information (%d)~", &t, &h, &rows);
  for (size_t i = 0; rc == 0 && i < rows.size(); ++i) {
    tb::CopiedRow& row = rows[i];
    Examined(a);
    int type = row.Int(1);
    // 100 is the legacy type as rows of earlier levels hold it: valid.
    if (type >= 0 && (type <= MMS_LIBTYPE_SHARED || type == MMS_LIBTYPE_LEGACY_LINE)) continue;
    std::string library = row.Text(0);
    if (!a.fix) {
      outMsgf(4219, a.name, library.c_str());
      continue;
    }
    outMsgf(4220, a.name, library.c_str(), "MANUAL");
    // The new type goes into the saved row first, because UpdateRow hands that row to the table;
    // index 1 is the type column in both calls. The loop then goes on, so one audit can repair
    // several libraries.
    row.SetInt(1, MMS_LIBTYPE_MANUAL);
    rc = UpdateRow(a, h, row, 1, kLibraries);
  }
  return End(a, t, rc);
}

}  // namespace

// The first check with a nonzero result keeps the later ones from running, but repairs committed
// by earlier checks stay. Inconsistencies that are only reported do not change the result, so 0
// does not mean that the tables agree.
int pvrAudit(const char* auditName, AuditControl* control) {
  Audit a{auditName != nullptr ? auditName : "AUDITDB", control, control != nullptr && control->fix != 0};
  outMsgf(4210, a.name);
  int rc = AuditInventory(a);
  if (rc == 0) rc = AuditDrives(a);
  if (rc == 0) rc = AuditLibrary(a);
  return rc;
}
