// The audit of the SAN tables: the data movers, the disks and the paths,
// each table in a transaction of its own; a row that is not valid is
// reported and, with FIX, deleted.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "san/na_int.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

// naAudit takes the three catalogue tables in turn, and for each one Begin opens a transaction and
// copies the rows into memory, a loop tests the copies, and End commits or aborts. The first
// nonzero code stops the loop and makes End abort, so a table's deletions stand or fall together.
// Mover and disk rows are judged by their own columns alone, path rows by whether their source and
// destination are still defined. An Audit value carries the message name, the fix choice and the
// control block through which rows are counted and a stop is requested.
struct Audit {
  const char* name;
  AuditControl* control;
  bool fix;
  // Without a control block the audit cannot be stopped. The flag is read before each row and
  // between tables, so a row already begun is finished first.
  bool Cancelled() const { return control != nullptr && control->stop.load() != 0; }
  void Examined() const {
    if (control != nullptr) control->recordsProcessed.fetch_add(1);
  }
};

// A text column present with 1 to `maximum` characters.
bool TextOk(const tb::CopiedRow& row, int column, int maximum) {
  return !row.Null(column) && row.Length(column) > 0 && row.Length(column) <= maximum;
}
// A null fails and both ends are allowed: with a maximum of 65535, 0 and 65535 pass, while -1 and
// 65536 do not.
bool IntOk(const tb::CopiedRow& row, int column, int32_t maximum) {
  return !row.Null(column) && row.Int(column) >= 0 && row.Int(column) <= maximum;
}

// Deletes the row: 0; 5 after 2028, 4 after 2027, 2 after 104.
int DeleteRow(const Audit& a, TableHandle* h, tb::CopiedRow& row, const char* table) {
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, row.Cols(), buffer, sizeof buffer);
  if (rc == 0) return 0;
  // A full database and a full log keep codes of their own. Any nonzero code ends the caller's
  // loop, and End then rolls back the table's earlier deletions too.
  if (rc == TB_DB_FULL) {
    outMsgf(2028, a.name);
    return 5;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, a.name);
    return 4;
  }
  outMsgf(104, __FILE__, __LINE__, rc, table);
  return NA_RC_FAILED;
}

// Begins the table's transaction and reads every row: 0, or 2.
int Begin(const Audit& a, const char* table, int columns, tmTxnDesc** t, TableHandle** h,
          std::vector<tb::CopiedRow>* rows) {
  // A null *t tells End that there is nothing to abort. Every later failure leaves it set, so the
  // caller must pass the result on to End.
  if (tmBeginNamed(__FILE__, __LINE__, t) != 0) {
    *t = nullptr;
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return NA_RC_FAILED;
  }
  // Fixing takes the stronger lock from the outset, because the same transaction goes on to delete
  // rows.
  if (NaLockUniverse(*t, a.fix ? sixLock : sLock) != 0) return NA_RC_LOCK;
  int rc = na::OpenAllRows(*t, table, h);
  if (rc != 0) return rc;
  // One buffer serves every fetch, so each row is taken into `rows` before the next fetch
  // overwrites it. The scan reaches its end before the caller deletes through the same handle.
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    rc = tbFetchNext(*h, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, table);
      return NA_RC_FAILED;
    }
    rows->emplace_back(columns);
    rows->back().Take(row.data());
  }
}

// Ends the table's transaction: the result, 12 after 2184, 2 after 107.
int End(const Audit& a, tmTxnDesc* t, int result) {
  if (t == nullptr) return result;
  if (result != 0) {
    tmAbort(t);
    return result;
  }
  // The transaction's text form is fetched before tmEnd, because both failure messages below need
  // it afterwards.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2184, tid, a.name);
    return 12;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return NA_RC_FAILED;
}

// Columns 2 to 8 are read by type: column 2 may hold 1024 characters for a NAS mover but only 16
// for a SCSI one, and each type accepts only its own formats in column 8.
bool MoverValid(const tb::CopiedRow& r, int type) {
  if (!TextOk(r, 0, 64) || r.Null(10)) return false;
  const int format = r.Int(8);
  if (type == NA_DM_NAS)
    return TextOk(r, 2, 1024) && TextOk(r, 4, 64) && TextOk(r, 5, 64) && IntOk(r, 3, 65535) && !r.Null(8) &&
           (format == NA_DM_FORMAT_NAS_DUMP || format == NA_DM_FORMAT_HMZ_DUMP);
  return TextOk(r, 2, 16) && TextOk(r, 6, 64) && !r.Null(7) && r.Int(7) <= 65535 && !r.Null(8) &&
         format == NA_DM_FORMAT_NONBLOCK;
}

int AuditMovers(const Audit& a) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int rc = Begin(a, NA_TBL_MOVER, NA_MOVER_COLUMNS, &t, &h, &rows);
  // A stop leaves rc at 0, so End commits the deletions made up to then.
  for (size_t i = 0; rc == 0 && i < rows.size() && !a.Cancelled(); ++i) {
    tb::CopiedRow& r = rows[i];
    a.Examined();
    const std::string name = r.Text(0);
    // A null type becomes 0, so that it can be compared like any other value.
    const int type = r.Null(1) ? 0 : r.Int(1);
    if (type == NA_DM_NAS || type == NA_DM_SCSI) {
      if (MoverValid(r, type)) continue;
      outMsgf(a.fix ? 4450 : 4449, a.name, name.c_str());
    } else {
      outMsgf(a.fix ? 4448 : 4447, a.name, name.c_str());
    }
    if (a.fix) rc = DeleteRow(a, h, r, NA_TBL_MOVER);
  }
  return End(a, t, rc);
}

int AuditDisks(const Audit& a) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int rc = Begin(a, NA_TBL_DISK, NA_DISK_COLUMNS, &t, &h, &rows);
  for (size_t i = 0; rc == 0 && i < rows.size() && !a.Cancelled(); ++i) {
    tb::CopiedRow& r = rows[i];
    a.Examined();
    // Column 4 need only be present; the four text columns must also fit their lengths, so 17
    // characters in column 2 make the row invalid.
    if (TextOk(r, 0, 64) && TextOk(r, 1, 64) && TextOk(r, 2, 16) && TextOk(r, 3, 64) && !r.Null(4)) continue;
    outMsgf(a.fix ? 4452 : 4451, a.name, r.Text(0).c_str());
    if (a.fix) rc = DeleteRow(a, h, r, NA_TBL_DISK);
  }
  return End(a, t, rc);
}

// Whether the path's source is defined: 0 yes, 1 no, or a failure. A
// server is looked for where definitions are kept, the catalogue: the
// in-memory list is not loaded in the stand-alone audit, and it leaves out
// a definition without an address.
int SourceDefined(tmTxnDesc* t, const std::string& source, int type) {
  if (type == NA_SOURCE_SERVER) {
    if (source == NA_LOCAL_SERVER) return 0;
    int rc = admServerDefined(t, source.c_str());
    // Only 26 means "not defined". Other failures must not become 1, or a failed look-up would get
    // a good path deleted.
    if (rc == 26) return 1;
    return rc == 0 ? 0 : NA_RC_FAILED;
  }
  if (type == NA_SOURCE_DATAMOVER) {
    NaMoverAttr m{};
    int rc = NaGetDataMover(t, source.c_str(), &m);
    // The look-up is made only for its return code, so the password it may have filled in is wiped
    // whatever the outcome.
    pkWipe(m.password, sizeof m.password);
    if (rc == NA_RC_NO_MOVER) return 1;
    return rc;
  }
  return 1;
}

// Whether the path's destination exists: 0 yes, 1 no, or a failure.
int DestinationDefined(tmTxnDesc* t, const std::string& dest, int type, const std::string& libraryColumn) {
  const size_t colon = dest.find(':');
  // "LIB1:D2" splits into "LIB1" and "D2"; without a colon `before` is empty and `after` is the
  // whole text.
  const std::string before = colon != std::string::npos ? dest.substr(0, colon) : std::string();
  const std::string after = colon != std::string::npos ? dest.substr(colon + 1) : dest;
  int exists = 0, libType = 0;
  switch (type) {
    case NA_DEST_DRIVE: {
      // The row's own library column wins over the prefix in the destination.
      const std::string library = !libraryColumn.empty() ? libraryColumn : before;
      if (NaPvrTestDrive(t, library.c_str(), after.c_str(), &exists) != 0) return NA_RC_FAILED;
      return exists != 0 ? 0 : 1;
    }
    case NA_DEST_DISK: {
      NaDiskAttr d{};
      int rc = NaGetDiskAttr(t, after.c_str(), before.c_str(), &d);
      if (rc == NA_RC_BAD_DISK) return 1;
      return rc;
    }
    case NA_DEST_LIBRARY:
      if (NaPvrTestLib(t, dest.c_str(), &exists, &libType) != 0) return NA_RC_FAILED;
      return exists != 0 ? 0 : 1;
    // Other destination types are not looked up and count as existing.
    default: return 0;
  }
}

int AuditPaths(const Audit& a) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int rc = Begin(a, NA_TBL_PATH, NA_PATH_COLUMNS, &t, &h, &rows);
  for (size_t i = 0; rc == 0 && i < rows.size() && !a.Cancelled(); ++i) {
    tb::CopiedRow& r = rows[i];
    a.Examined();
    const std::string source = r.Text(0), dest = r.Text(2);
    int found = SourceDefined(t, source, static_cast<int16_t>(r.Int(1)));
    int report = 0;
    // The destination is tested only when the source is defined, so a row gets at most one message
    // and one deletion.
    if (found == 1) {
      report = a.fix ? 4454 : 4453;
    } else if (found != 0) {
      rc = found;
      break;
    } else {
      found = DestinationDefined(t, dest, static_cast<int16_t>(r.Int(3)), r.Text(5));
      if (found == 1) {
        report = a.fix ? 4456 : 4455;
      } else if (found != 0) {
        rc = found;
        break;
      }
    }
    if (report == 0) continue;
    outMsgf(report, a.name, source.c_str(), dest.c_str());
    if (a.fix) rc = DeleteRow(a, h, r, NA_TBL_PATH);
  }
  return End(a, t, rc);
}

}  // namespace

int naAudit(const char* auditName, int, AuditControl* control) {
  Audit a{auditName != nullptr ? auditName : "", control, control != nullptr && control->fix != 0};
  outMsgf(4446, a.name);
  if (a.Cancelled()) return 0;
  // Movers and disks come before paths, and their deletions are committed by then, so the path
  // look-ups run after invalid definitions have gone.
  int rc = AuditMovers(a);
  if (rc == 0 && !a.Cancelled()) rc = AuditDisks(a);
  if (rc == 0 && !a.Cancelled()) rc = AuditPaths(a);
  return rc;
}
