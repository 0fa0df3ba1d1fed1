// QUERY RVXEDIA and the RVXEDIA view: the copy-pool volumes and database
// backup volumes of the offsite cycle with their states, shown as a table,
// as MOVE RVXEDIA commands, or as commands from a template.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "library/mm_offsite.h"
#include "recovery/orm_int.h"
#include "sql/sql.h"
#include "storage/ss.h"

namespace {

// Standard, detailed and numeric share the table path of QueryORMvolume, and numeric adds the raw
// state and type codes beside their texts. Move and command write text lines and begin no table.
constexpr int kFormatStandard = 1;
constexpr int kFormatDetailed = 2;
constexpr int kFormatMove = 3;
constexpr int kFormatNumeric = 4;
constexpr int kFormatCommand = 7;

// Gives the message number of a state's text. A state outside the seven yields 0, which
// QueryORMvolume hands to outTabText unchanged.
int StateText(int state) {
  switch (state) {
    case ORM_MOUNTABLE: return 26584;
    case ORM_NOTMOUNTABLE: return 26585;
    case ORM_COURIER: return 26586;
    case ORM_VAULT: return 26587;
    case ORM_VAULTRETRIEVE: return 26588;
    case ORM_COURIERRETRIEVE: return 26589;
    case ORM_REMOTE: return 26593;
    default: return 0;
  }
}

// Volume types: 1 copy storage pool, 0 database backup, 2 snapshot.
int TypeText(int type) { return type == 1 ? 26583 : type == 2 ? 26594 : 26582; }

// The text must not be null, because its length is taken here. QueryORMvolume therefore turns a
// null pool into an empty text before calling.
void Str(OutputStream* out, int column, const char* text) {
  outTabString(out, column, text, static_cast<int>(std::strlen(text)));
}

// The year is held as an offset from 1900, so 124 is shown as 2024. A date without a year skips
// its cell, which keeps the later columns in place.
void Date(OutputStream* out, int column, PackedDate d) {
  if (d.year == DATE_NONE_YEAR) outTabSkip(out, column);
  else outTabDateTime(out, column, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}

// State shared by the pool pass and the history pass of one command query, so both fill the same
// table. `shown` counts volumes that produced output. `result` keeps a failed library check that
// did not stop the query, until ormQueryRVXedia returns it.
struct QueryRun {
  OutputStream* out;
  OrmDescriptor* d;
  int format;
  bool tableBegun = false;
  int shown = 0;
  int result = 0;
};

// Called at the first volume to be shown, so a query without matches prints no empty table. The
// columns here must agree in number and order with the cells QueryORMvolume writes: 4 for
// standard, 7 for detailed, 9 for numeric.
void BeginTable(QueryRun* r) {
  OutputStream* out = r->out;
  if (r->format == kFormatStandard) {
    outBeginTable(out, 4);
    outTabColumn(out, 16, 0, 26527);
    outTabColumn(out, 17, 0, 26530);
    outTabColumn(out, 19, 0, 26532);
    outTabColumn(out, 16, 0, 26535);
  } else {
    const bool numeric = r->format == kFormatNumeric;
    outBeginTable(out, numeric ? 9 : 7);
    outTabColumn(out, 30, 0, 26527);
    outTabColumn(out, 30, 0, 26530);
    if (numeric) outTabColumn(out, 30, 0, 26531);
    outTabColumn(out, 19, 2, 26532);
    outTabColumn(out, 30, 0, 26533);
    outTabColumn(out, 12, 0, 26528);
    if (numeric) outTabColumn(out, 12, 0, 26529);
    outTabColumn(out, 30, 0, 26534);
    outTabColumn(out, 30, 0, 26535);
  }
  r->tableBegun = true;
}

// One volume of the query: 0, or a failure that ends the query.
int QueryORMvolume(QueryRun* r, const char* volume, int state, PackedDate date, const char* location, int type,
                   const char* pool, const char* suffix) {
  OrmDescriptor* d = r->d;
  // The library name is shown only for a mountable volume that the check found in its library, and
  // the location is then left blank. Any other volume shows its location and no library.
  const bool inLibrary = state == ORM_MOUNTABLE && d->devLib->inLibrary != 0;
  const char* shownLocation = inLibrary ? "" : location;
  const char* library = inLibrary ? d->devLib->libName : "";
  switch (r->format) {
    case kFormatStandard:
    case kFormatDetailed:
    case kFormatNumeric: {
      if (!r->tableBegun) BeginTable(r);
      int c = 1;
      Str(r->out, c++, volume);
      outTabText(r->out, c++, StateText(state));
      if (r->format == kFormatStandard) {
        Date(r->out, c++, date);
        Str(r->out, c++, library);
        break;
      }
      if (r->format == kFormatNumeric) outTabInt(r->out, c++, state);
      Date(r->out, c++, date);
      Str(r->out, c++, shownLocation);
      outTabText(r->out, c++, TypeText(type));
      if (r->format == kFormatNumeric) outTabInt(r->out, c++, type);
      Str(r->out, c++, pool != nullptr ? pool : "");
      Str(r->out, c++, library);
      break;
    }
    case kFormatMove:
      // A volume already in the vault gets no move command. It returns before the count, so a
      // query that meets only such volumes can end in ORM_NOTHING.
      if (state == ORM_VAULT) return 0;
      // The command takes two output lines joined by a trailing backslash. For volume V1 the first
      // is " move rvxedia V1 \" and the second is "wherestate=" with the state's name, indented by
      // five blanks.
      outPrintf(r->out, "%s %.*s \\\n", " move rvxedia", static_cast<int>(std::strlen(volume)), volume);
      outPrintf(r->out, "%s%s=%.*s\n", "     ", "wherestate", static_cast<int>(std::strlen(ormStateName(state))),
                ormStateName(state));
      d->cmdFile->writtenToOutput = 1;
      break;
    case kFormatCommand: {
      // Without a template there is no command to build, so the volume is neither written nor
      // counted, and no command file is opened for it.
      if (d->parms->cmdTemplate[0] == '\0') return 0;
      const char* p = d->parms->command;
      // Commands go to the output stream only when a command file was given with an empty name.
      // Otherwise the file is opened at the first volume that needs it, and a descriptor of 0 or
      // more means later volumes reuse it.
      const bool toOutput = d->parms->cmdFileGiven != 0 && d->parms->cmdFileName[0] == '\0';
      if (!toOutput && d->cmdFile->fd < 0) {
        const int rc = ormOpenCmdFile(d->cmdFileSetting.c_str(), d->parms->cmdFileName, d->cmdFile, "exec.cmds", p);
        if (rc != 0) {
          // A locked file and a refused name share message 6777. Other open failures print nothing
          // here, but every one of them ends the query.
          if (rc == ORM_FILE_OPEN_FAILED) outTextf(r->out, 6773, p, d->cmdFile->fileName);
          else if (rc == ORM_FILE_LOCKED || rc == ORM_NAME_REFUSED) outTextf(r->out, 6777, p, d->cmdFile->fileName);
          return rc;
        }
      }
      // The four failures named below each print their message and are folded into
      // ORM_WRITE_FAILED. Any other code goes back unchanged and without a message.
      const int rc = ormWriteCmd(d->parms->cmdTemplate, volume, shownLocation, d->cmdFile, d->devLib, suffix, r->out);
      switch (rc) {
        case 0: break;
        case ORM_WRITE_FAILED: outTextf(r->out, 6775, p, d->cmdFile->fileName, volume); return ORM_WRITE_FAILED;
        case ORM_LINE_TOO_LONG:
          outTextf(r->out, 6760, p, static_cast<int>(d->cmdFile->maxLineLen), volume);
          return ORM_WRITE_FAILED;
        case ORM_CMD_TOO_LONG: outTextf(r->out, 6760, p, 1500, volume); return ORM_WRITE_FAILED;
        case ORM_CONTROL_CHAR: outTextf(r->out, 6776, p, volume); return ORM_WRITE_FAILED;
        default: return rc;
      }
      break;
    }
    default: return 0;  // formats 5 and 6 show nothing
  }
  ++r->shown;
  return 0;
}

// A volume's eligibility check `erc` as a query answers it: 0 with *show
// when the volume is listed (a failed library check lists it after message
// 6698), else the failure that ends the query (6695 for a missing class).
int EligibilityAnswer(QueryRun* r, int erc, int notEligible, const char* volume, const char* devClass, bool* show) {
  const OrmMoveParms* p = r->d->parms;
  *show = erc == 0 && notEligible == 0;
  // This overrides the test above, so the volume is listed even if `notEligible` is still set. The
  // failure is kept in `result` and 0 is returned, which lets the remaining volumes be read.
  if (erc == ORM_LIBCHECK_FAILED) {
    r->result = ORM_LIBCHECK_FAILED;
    outMsgf(6698, p->command, "CHECKLIB", volume, r->d->devLib->libName);
    *show = true;
    return 0;
  }
  if (erc == ORM_NO_CLASS) {
    outTextf(r->out, 6695, p->command, devClass, volume);
    return erc;
  }
  // A missing library or an unsupported device type only passes the volume over: `*show` is
  // already false because `erc` is not 0. Every other code ends the query.
  if (erc != 0 && erc != ORM_NO_LIBRARY && erc != ORM_DEVTYPE_UNSUPPORTED) return erc;
  return 0;
}

// Lists the copy-pool volumes. `*found` is set as soon as a volume passes the checks, even if its
// format then prints nothing, and tells ormQueryRVXedia whether a fully named volume still has to
// be sought in the history.
int QueryCopyStgPoolVolumes(tmTxnDesc* t, QueryRun* r, bool* found) {
  OrmDescriptor* d = r->d;
  const OrmMoveParms* p = d->parms;
  auto q = std::make_unique<VolumeQuery>();
  int rc = ormOpenQueryVolume(t, q.get(), p->volPattern, p->poolPattern);
  if (rc != 0) return rc;
  while (ssGetNextVolume(q.get()) == 0) {
    // One library descriptor serves all volumes. Without clearing it, the library name and
    // in-library flag of the previous volume could appear on this one.
    std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
    // Starts as not eligible, so a check that returns without setting it does not list the volume.
    int notEligible = 1, state = 0;
    PackedDate date{};
    const int erc = OrmChkEligibleVolume(t, q.get(), p->poolPattern, p->beginDate, p->endDate, p->whereState, &date,
                                         d, &notEligible, &state, p->whereLocation);
    bool show = false;
    if ((rc = EligibilityAnswer(r, erc, notEligible, q->volName, q->className, &show)) != 0) break;
    if (show) {
      *found = true;
      rc = QueryORMvolume(r, q->volName, state, date, q->location, 1, q->poolName, ".BFS");
      if (rc != 0) break;
    }
    // A pattern that names one volume needs only one record, whether or not that volume was shown.
    if (p->fullName != 0) break;
  }
  // Every way out of the loop comes through here, so an opened query is closed on failures too.
  ssCloseQueryVolume(q.get());
  return rc;
}

// Lists the volumes of one history kind, chosen by the source: 1 for database backups, 2 for
// snapshots.
int QueryDBBackupVolumes(tmTxnDesc* t, QueryRun* r) {
  OrmDescriptor* d = r->d;
  const OrmMoveParms* p = d->parms;
  icvhQueryDesc q{};
  if (d->source == 1) q.requestCode = ICVH_DBBACKUP;
  else if (d->source == 2) q.requestCode = ICVH_DBSNAPSHOT;
  else {
    OUT_DIAG("Invalid database source.~");
    return ORM_FAILED;
  }
  int rc = ormOpenQueryVolHistAllBackup(t, &q, 0);
  if (rc != 0) return rc;
  while (icGetNextHistoryVolume(&q) == 0) {
    std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
    int notEligible = 1, matched = 0, state = 0;
    PackedDate date{};
    const int erc = OrmChkEligibleVolHist(t, &q, p->volPattern, p->beginDate, p->endDate, p->whereState, &date, d,
                                          &notEligible, &matched, &state, p->whereLocation);
    bool show = false;
    if ((rc = EligibilityAnswer(r, erc, notEligible, q.volumeName, q.devClass, &show)) != 0) break;
    if (show) {
      // The record's own type decides the type code and the command suffix together: 2 with ".DBS"
      // for a snapshot, 0 with ".DBB" otherwise. These volumes have no pool, hence the null.
      const bool snapshot = q.type == ICVH_DBSNAPSHOT;
      rc = QueryORMvolume(r, q.volumeName, state, date, q.location, snapshot ? 2 : 0, nullptr,
                          snapshot ? ".DBS" : ".DBB");
      if (rc != 0) break;
    }
    // The open call above takes no volume pattern, so the loop meets volumes with other names. It
    // may stop for a full name only once the check reports a match, not after the first record as
    // in the pool pass.
    if (p->fullName != 0 && matched != 0) break;
  }
  icCloseQueryVolHist(&q);
  return rc;
}

// The RVXEDIA view's state.
struct RvxediaQueryDesc {
  // Owned by the cursor: rvxRVXEDIA_Open creates it and rvxRVXEDIA_Close frees it.
  OrmDescriptor* desc;
  VolumeQuery volumes;
  icvhQueryDesc history;
  // The two open flags say which queries must be closed. `volumesDone` says the pool volumes are
  // exhausted, so the next fetch goes straight to the history.
  int32_t volumesOpen;
  int32_t historyOpen;
  int32_t volumesDone;
};

// Closes only what is open and clears all three flags. A second call therefore does nothing, and
// the next fetch starts again at the pool volumes.
void CloseQueries(RvxediaQueryDesc* h) {
  if (h->volumesOpen != 0) ssCloseQueryVolume(&h->volumes);
  if (h->historyOpen != 0) icCloseQueryVolHist(&h->history);
  h->volumesOpen = h->historyOpen = h->volumesDone = 0;
}

// A null slot is skipped, and a null or empty text becomes SQL NULL, not an empty string.
void SetText(SqlValue* v, const char* text) {
  if (v == nullptr) return;
  if (text == nullptr || text[0] == '\0') v->vector->SetNull(v);
  else v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}

// A zero year, month or day gives SQL NULL. This covers the empty date that the fetch starts with
// when a check leaves it unset.
void SetDate(SqlValue* v, PackedDate d) {
  if (v == nullptr) return;
  if (d.year == 0 || d.mon == 0 || d.day == 0) v->vector->SetNull(v);
  else sqlRowSetTimestamp(v, &d);
}

void SetTypeText(SqlValue* v, int number) {
  char text[64] = "";
  outFmtMsgf(text, number);
  // Trailing newlines and blanks of the message are cut, so "ABC \n" becomes "ABC". A text of
  // nothing else ends up empty and is stored as NULL.
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  SetText(v, text);
}

// A code of the eligibility tests: 1 pass the volume over, 0 show it, -411.
int ViewCode(int code, const char* volume, const char* library) {
  switch (code) {
    case 0: return 0;
    case ORM_NO_LIBRARY:
    case ORM_DEVTYPE_UNSUPPORTED: return 1;
    // The view passes this volume over, whereas EligibilityAnswer lists it for the command query.
    case ORM_LIBCHECK_FAILED:
      OUT_DIAG("Query whether the volume %s is in the library %s failed.~", volume, library);
      return 1;
    case ORM_LOCKED: OUT_DIAG("Lock Conflict in the RVXEDIA iterator.~"); return SQL_TABLE_FAILURE;
    case ORM_NO_MEMORY: OUT_DIAG("Insufficient memory for RVXEDIA iterator.~"); return SQL_TABLE_FAILURE;
    default: OUT_DIAG("Internal server error detected.~"); return SQL_TABLE_FAILURE;
  }
}

// The slots follow the column order of ormRVXEDIA_Columns, so a change to one needs the same
// change in the other. The location is given even for a volume in its library, unlike in the
// command query.
void FillRow(SqlValue** v, const OrmDescriptor* d, const char* volume, int state, PackedDate date,
             const char* location, const char* pool, int typeText) {
  SetText(v[0], volume);
  // A server device type wins over the state. The range test keeps ormStateName from being called
  // with a state outside it; such a state gives NULL.
  SetText(v[1], d->devLib->devType == DEVTYPE_SERVER ? "REMOTE"
                : state >= ORM_MOUNTABLE && state <= ORM_COURIERRETRIEVE ? ormStateName(state)
                                                                         : nullptr);
  SetDate(v[2], date);
  SetText(v[3], location);
  SetText(v[4], pool);
  SetText(v[5], state == ORM_MOUNTABLE && d->devLib->inLibrary != 0 ? d->devLib->libName : nullptr);
  SetTypeText(v[6], typeText);
}

}  // namespace

// Runs the pool pass and then the history pass into one output. The caller must have set `parms`;
// the two descriptors made here are left in `d`.
int ormQueryRVXedia(tmTxnDesc* t, OutputStream* out, OrmDescriptor* d, int format) {
  d->query = 1;
  d->devLib = pvrInitDevLibDescriptor();
  d->cmdFile = ormInitCmdInfoDescriptor();
  if (d->devLib == nullptr || d->cmdFile == nullptr) return ORM_NO_MEMORY;
  ormInitCmdInfo(d->cmdFile, d->options != nullptr ? d->options->maxLineLen : 255, d->parms->append);
  QueryRun r{out, d, format};
  bool found = false;
  int rc = QueryCopyStgPoolVolumes(t, &r, &found);
  // The history pass is skipped after a failure, for a source other than 1 or 2, and when a fully
  // named volume was already found among the pool volumes.
  if (rc == 0 && (d->source == 1 || d->source == 2) && !(d->parms->fullName != 0 && found))
    rc = QueryDBBackupVolumes(t, &r);
  // The file message and the end of the table do not depend on `rc`, so output begun before a
  // failure is still reported and completed.
  if (d->cmdFile->writtenToFile != 0) outTextf(out, 6763, d->parms->command, d->cmdFile->fileName);
  if (r.tableBegun) outEndTable(out);
  // A library check failure held back during the passes becomes the result only if nothing else
  // failed.
  if (rc == 0 && r.result != 0) rc = r.result;
  if (rc == 0 && r.shown == 0 && d->cmdFile->writtenToFile == 0 && d->cmdFile->writtenToOutput == 0)
    rc = ORM_NOTHING;
  ormCloseCmdFile(d->cmdFile);
  return rc;
}

// The table is static, so the returned pointer stays valid. `degree` may be null; otherwise it
// receives 7.
const SqlColumnDesc* ormRVXEDIA_Columns(int* degree) {
  static const SqlColumnDesc kColumns[] = {
      {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4097, 0, 0, 25012}, {"STATE", SQL_TYPE_VARCHAR, 18, 0, 1, 26530},
      {"UPD_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 26532},     {"LOCATION", SQL_TYPE_VARCHAR, 256, 0, 1, 26533},
      {"STGPOOL_NAME", SQL_TYPE_VARCHAR, 31, 0, 1, 26536},  {"LIB_NAME", SQL_TYPE_VARCHAR, 31, 0, 1, 26535},
      {"VOLTYPE", SQL_TYPE_VARCHAR, 12, 0, 1, 26528},
  };
  if (degree != nullptr) *degree = static_cast<int>(sizeof kColumns / sizeof kColumns[0]);
  return kColumns;
}

// The cursor stays null unless everything was allocated, and a partly built state is released
// before the failure returns.
int rvxRVXEDIA_Open(void*, void*, void** cursor) {
  *cursor = nullptr;
  auto* h = new (std::nothrow) RvxediaQueryDesc{};
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "rvxediaQueryDesc", static_cast<int>(sizeof(RvxediaQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  h->desc = OrmInitDescriptor();
  if (h->desc != nullptr) {
    h->desc->query = 1;
    h->desc->devLib = pvrInitDevLibDescriptor();
    // The view has no command behind it, so its parameters are all zero.
    h->desc->parms = static_cast<OrmMoveParms*>(PK_ALLOC(sizeof(OrmMoveParms)));
    if (h->desc->parms != nullptr) std::memset(h->desc->parms, 0, sizeof(OrmMoveParms));
  }
  if (h->desc == nullptr || h->desc->devLib == nullptr || h->desc->parms == nullptr) {
    OrmFreeDescriptor(h->desc);
    delete h;
    return SQL_TABLE_FAILURE;
  }
  *cursor = h;
  return 0;
}

int rvxRVXEDIA_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* h = static_cast<RvxediaQueryDesc*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXEDIA_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // Drops a scan that may be half read, so the next fetch begins anew.
  CloseQueries(h);
  // Both series get the same starting values for each scan, so nothing left by an earlier one
  // carries over.
  h->desc->backups = h->desc->snapshots = OrmSeriesExpiry{-9999, DATE_NONE, 1, 0};
  return 0;
}

// Returns one row per call and keeps its position in the cursor. Pool volumes come first, then the
// history; volumes that do not qualify are passed over within the same call.
int rvxRVXEDIA_Fetch(void* cursor, void* context, SqlValue** v) {
  auto* h = static_cast<RvxediaQueryDesc*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for rvxRVXEDIA_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  auto* t = static_cast<tmTxnDesc*>(context);
  OrmDescriptor* d = h->desc;
  PackedDate end{};
  LocalDate(&end);
  // The range ends at the last second of today, so a volume dated earlier or later today is not
  // cut off by the time of the call.
  end.hour = 23;
  end.min = 59;
  end.sec = 59;
  if (h->volumesDone == 0) {
    if (h->volumesOpen == 0) {
      if (ormOpenQueryVolume(t, &h->volumes, nullptr, nullptr) != 0) {
        OUT_DIAG("Error opening rvx query for RVXEDIA table.~");
        return SQL_TABLE_FAILURE;
      }
      h->volumesOpen = 1;
    }
    while (ssGetNextVolume(&h->volumes) == 0) {
      std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
      int notEligible = 1, state = 0;
      PackedDate date{};
      const int rc = ViewCode(OrmChkEligibleVolume(t, &h->volumes, nullptr, DATE_NONE, end, 99, &date, d,
                                                   &notEligible, &state, nullptr),
                              h->volumes.volName, d->devLib->libName);
      // A negative code ends the fetch with its query still open; rvxRVXEDIA_Reset or
      // rvxRVXEDIA_Close closes it.
      if (rc < 0) return rc;
      if (rc != 0 || notEligible != 0) continue;
      FillRow(v, d, h->volumes.volName, state, date, h->volumes.location, h->volumes.poolName, 26583);
      return 0;
    }
    ssCloseQueryVolume(&h->volumes);
    h->volumesOpen = 0;
    // Without this flag the next call would find the query closed, open it again and return the
    // pool volumes a second time.
    h->volumesDone = 1;
  }
  if (h->historyOpen == 0) {
    std::memset(&h->history, 0, sizeof h->history);
    // One request covers backups and snapshots, so the type of each record must choose the type
    // text below.
    h->history.requestCode = ICVH_BACKUPS_SNAPSHOTS;
    if (ormOpenQueryVolHistAllBackup(t, &h->history, 0) != 0) {
      OUT_DIAG("Error opening rvx query for RVXEDIA table.~");
      return SQL_TABLE_FAILURE;
    }
    h->historyOpen = 1;
  }
  while (icGetNextHistoryVolume(&h->history) == 0) {
    std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
    int notEligible = 1, matched = 0, state = 0;
    PackedDate date{};
    const int rc = ViewCode(OrmChkEligibleVolHist(t, &h->history, nullptr, DATE_NONE, end, 99, &date, d, &notEligible,
                                                  &matched, &state, nullptr),
                            h->history.volumeName, d->devLib->libName);
    if (rc < 0) return rc;
    if (rc != 0 || notEligible != 0) continue;
    FillRow(v, d, h->history.volumeName, state, date, h->history.location, nullptr,
            h->history.type == ICVH_DBSNAPSHOT ? 26594 : 26582);
    return 0;
  }
  return SQL_NO_MORE_ROWS;
}

// Accepts a null cursor. The queries live inside the cursor, so they are closed before it is
// deleted.
void rvxRVXEDIA_Close(void* cursor, void*) {
  auto* h = static_cast<RvxediaQueryDesc*>(cursor);
  if (h == nullptr) return;
  CloseQueries(h);
  OrmFreeDescriptor(h->desc);
  delete h;
}
