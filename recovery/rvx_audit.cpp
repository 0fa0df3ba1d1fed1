// The audit of the eight disaster-recovery tables: machines and their name
// index, node associations and lines, recovery media and their machine
// associations, and the attribute rows with the id marks. Findings are
// numbered messages; with the fix option the rows are repaired, and in a
// running server the repaired settings and marks reach the component record.
// See recovery/README.md ("Audit").
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"
#include "contract/admstart.h"

using namespace rvx;

namespace {

// AuditTable and AuditMachines end their changing transaction after each 16 judged rows and begin
// another, so one transaction never carries the repairs of a large table. A failure or a cancel
// then undoes only the batch in hand.
constexpr int kBatch = 16;
// The codes rvxAudit answers besides 0. The row checks return them as well, so whatever a check
// answers passes unchanged up to the caller.
constexpr int kInternal = 4;
constexpr int kAuditNoLog = 6;
constexpr int kAuditNoDb = 7;

// The context of one run, handed by const reference to each phase. `control` may be null: the run
// then cannot be cancelled, counts nothing, and has fix, detail and online off.
struct Audit {
  const char* name;
  AuditControl* control;
  bool fix;
  bool detail;
  bool online;

  // Polled once per row in the table loops. A cancelled pass returns 0 like a finished one, so
  // callers must ask again here before they start the next pass.
  bool Cancelled() const { return control != nullptr && control->stop.load() != 0; }
  // const although it counts, because the counter belongs to the control block and not to this
  // struct.
  void Count() const {
    if (control != nullptr) control->recordsProcessed.fetch_add(1);
  }
  // A failed change: 2028 and 7, 2027 and 6, else the table message and 4.
  int Failed(int rc, int message, const char* table, int line) const {
    // A full database and a full log have answers of their own, and `message` and `table` then go
    // unused: Failed(TB_LOG_FULL, 104, ...) prints 2027 and returns 6.
    if (rc == TB_DB_FULL) {
      outMsgf(2028, name);
      return kAuditNoDb;
    }
    if (rc == TB_LOG_FULL) {
      outMsgf(2027, name);
      return kAuditNoLog;
    }
    outMsgf(message, __FILE__, line, rc, table);
    return kInternal;
  }
};

int Begin(tmTxnDesc** t) {
  if (tmBegin(t) == TM_OK && *t != nullptr) return 0;
  OUT_DIAG("Error beginning an audit transaction.\n");
  return kInternal;
}

// Ends a transaction: 0, or 4 after 2184 or 107.
int End(const Audit& a, tmTxnDesc* t) {
  char tsn[TM_TSN_TEXT_SIZE] = {};
  // The text of the transaction is fetched before tmEnd, because both messages below need it and
  // `t` is not touched once it has ended.
  tmPrtTid(t, tsn);
  const int rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) outMsgf(2184, tsn, a.name);
  else outMsgf(107, __FILE__, __LINE__, tsn);
  // The transaction is over on this path too. A caller with an abort path must clear its pointer
  // first, as the batch loops do with `change`.
  return kInternal;
}

// The handle is opened under `t`, so code that replaces its transaction must open the table again
// before using it.
int Open(tmTxnDesc* t, const char* table, TableHandle** h) {
  const int rc = tbOpen(t, table, h);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return kInternal;
}

int Scan(TableHandle* h, const char* table) {
  // Null and zero bounds select the whole table. This has to come before the first row is fetched
  // from the handle.
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) == TB_OK) return 0;
  outMsgf(105, __FILE__, __LINE__, table);
  return kInternal;
}

// The changing transaction of a phase: begun, and holding the universe
// lock before any machine or media lock is taken in it.
int BeginChange(const Audit& a, tmTxnDesc** t) {
  if (int rc = Begin(t); rc != 0) return rc;
  if (RvxLockUniverse(*t, a.fix ? xLock : sLock) != 0) {
    OUT_DIAG("%s: Failure in locking Universe (%d)~", a.name, -1);
    tmAbort(*t);
    *t = nullptr;
    // The pointer was cleared above so that the caller's own failure path, which aborts any
    // non-null transaction, does not abort this one twice.
    return kInternal;
  }
  return 0;
}

// Accepts 1 to 16 characters from upper-case letters, digits and "_.-+". "B-12" passes; "b-12", "B
// 12", an empty text and a text of 17 characters do not.
bool ValidPlace(const std::string& place) {
  if (place.empty() || place.size() > 16) return false;
  for (char c : place)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '+'))
      return false;
  return true;
}

// The machines as the definitions hold them: name to id, and the ids.
struct Machines {
  // Used to judge the name index, where the id must agree with the name; the other passes need
  // only `ids`.
  std::map<std::string, int32_t> byName;
  std::set<int32_t> ids;
};

// Reads the whole definition table into memory so that the row checks need no table access per
// machine. An open or scan failure returns 4, its message already given; a failed row read returns
// kFailed.
int LoadMachines(tmTxnDesc* t, Machines* m) {
  TableHandle* h = nullptr;
  if (int rc = Open(t, kMachDef, &h); rc != 0) return rc;
  if (int rc = Scan(h, kMachDef); rc != 0) return rc;
  ColumnVector row[kMachDefColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    // RVX_NEXT answers 0 after the last row and a negative value on failure; anything else means a
    // row is in `row`.
    const int next = RVX_NEXT(h, row, kMachDefColumns, buffer, kMachDef);
    if (next == 0) return 0;
    if (next < 0) return kFailed;
    m->byName[Text(row[mdName])] = tbIntColumn(row[mdId], 0);
    m->ids.insert(tbIntColumn(row[mdId], 0));
  }
}

int LoadMedia(tmTxnDesc* t, std::set<int32_t>* ids) {
  TableHandle* h = nullptr;
  if (int rc = Open(t, kRecovMedia, &h); rc != 0) return rc;
  if (int rc = Scan(h, kRecovMedia); rc != 0) return rc;
  ColumnVector row[kMediaColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(h, row, kMediaColumns, buffer, kRecovMedia);
    if (next == 0) return 0;
    if (next < 0) return kFailed;
    ids->insert(tbIntColumn(row[rmId], 0));
  }
}

// One table audit: every row of `table` read in a scanning transaction and
// judged by `check`, which may delete or update it through the changing
// transaction's handle; that transaction is committed every 16 rows.
// `check` answers 0 or an audit code.
template <typename Check>
int AuditTable(const Audit& a, const char* table, int columns, const char* trace, Check check) {
  // Two transactions run side by side: `scan` stays open for the whole pass so that the reader
  // keeps its place, while `change` is committed and replaced between batches.
  TRACE(TR_AUDIT, "%s", trace);
  tmTxnDesc* scan = nullptr;
  tmTxnDesc* change = nullptr;
  if (int rc = Begin(&scan); rc != 0) return rc;
  if (int rc = Begin(&change); rc != 0) {
    tmAbort(scan);
    return rc;
  }
  // The one way out after an error or a cancel. `change` is null when it has already ended, and
  // must not be aborted then.
  auto fail = [&](int rc) {
    if (change != nullptr) tmAbort(change);
    tmAbort(scan);
    return rc;
  };
  Machines machines;
  std::set<int32_t> media;
  // Loaded anew for each pass, after the earlier passes have committed, so rows are judged against
  // the repaired definitions and not against those at the start of the audit.
  int rc = LoadMachines(scan, &machines);
  if (rc == 0) rc = LoadMedia(scan, &media);
  if (rc != 0) {
    // Only kFailed gets this line; the other codes come from Open or Scan, which have already
    // given a message.
    if (rc == kFailed) OUT_DIAG("%s:  Error in obtaining Machine information.~", a.name);
    return fail(kInternal);
  }
  TableHandle* reader = nullptr;
  TableHandle* writer = nullptr;
  // The chain stops at the first failure and leaves its code in `rc`. The reader belongs to `scan`
  // and the writer to `change`.
  if ((rc = Open(scan, table, &reader)) != 0 || (rc = Scan(reader, table)) != 0 ||
      (rc = Open(change, table, &writer)) != 0)
    return fail(rc);
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  char buffer[TB_ROW_BUFFER_SIZE];
  int rows = 0;
  for (;;) {
    // A cancel keeps the finished batches and drops the open one: stopped after row 20, the
    // repairs of rows 1 to 16 stay and those of rows 17 to 20 are undone.
    if (a.Cancelled()) return fail(0);
    const int next = RVX_NEXT(reader, row.data(), columns, buffer, table);
    if (next == 0) break;
    if (next < 0) return fail(kInternal);
    a.Count();
    if ((rc = check(change, writer, row.data(), machines, media)) != 0) return fail(rc);
    if (++rows % kBatch == 0) {
      rc = End(a, change);
      // Cleared before `rc` is looked at, since the transaction is over whether or not End
      // succeeded. The writer went with it and is opened again under the new one.
      change = nullptr;
      if (rc != 0 || (rc = Begin(&change)) != 0 || (rc = Open(change, table, &writer)) != 0) return fail(rc);
    }
  }
  rc = End(a, change);
  // The scan is ended even when the last commit failed; the commit's code takes precedence in the
  // answer.
  const int scanned = End(a, scan);
  return rc != 0 ? rc : scanned;
}

// The first `keys` columns of `row` must be the table's key: 1 for the name index and recovery
// media, 2 for the pair, line and attribute tables, 5 for machine definitions.
int DeleteRow(const Audit& a, TableHandle* writer, const ColumnVector* row, int keys, const char* table) {
  ColumnVector key[kMachDefColumns] = {};
  for (int i = 0; i < keys; ++i) key[i] = row[i];
  const int rc = tbDelete(writer, key, nullptr, 0);
  // A row that is already gone is what the caller wanted, so it counts as deleted.
  if (rc == TB_OK || rc == TB_NOT_FOUND) return 0;
  return a.Failed(rc, 104, table, __LINE__);
}

// ---------------------------------------------------------------------------
// Machines
// ---------------------------------------------------------------------------

int AuditMachNames(const Audit& a) {
  // Judges the rows that are in the index; names missing from it were added by AuditMachines
  // beforehand. With definition M1 = 3, an index row (M1, 7) is updated to 3, and a row for a name
  // without a definition is deleted.
  return AuditTable(a, kMachName, kMachNameColumns, "Auditing all machineName/machineId pairs\n",
                    [&](tmTxnDesc*, TableHandle* w, ColumnVector* row, const Machines& m, const std::set<int32_t>&) {
                      const std::string name = Text(row[0]);
                      auto it = m.byName.find(name);
                      // Both the name and the id have to agree. A known name with another id falls
                      // through to the report or the update.
                      if (it != m.byName.end() && it->second == tbIntColumn(row[1], 0)) return 0;
                      if (!a.fix) {
                        outMsgf(6680, a.name, name.c_str());
                        return 0;
                      }
                      outMsgf(6681, a.name, name.c_str());
                      if (it == m.byName.end()) return DeleteRow(a, w, row, 1, kMachName);
                      ColumnVector fixed[kMachNameColumns] = {row[0], tbInt32Column(it->second)};
                      const int rc = tbUpdate(w, fixed, 1);
                      return rc == TB_OK ? 0 : a.Failed(rc, 103, kMachName, __LINE__);
                    });
}

int AuditMachNodes(const Audit& a) {
  // The machine is tested first, so a pair whose two sides are both gone gives one message, about
  // the machine, and the node is not looked up.
  return AuditTable(a, kMachNode, kPairColumns, "Auditing all machineId/nodeId pairs\n",
                    [&](tmTxnDesc* t, TableHandle* w, ColumnVector* row, const Machines& m, const std::set<int32_t>&) {
                      const int32_t machId = tbIntColumn(row[0], 0);
                      const int32_t nodeId = tbIntColumn(row[1], 0);
                      if (m.ids.count(machId) == 0) {
                        outMsgf(a.fix ? 6675 : 6674, a.name, static_cast<int>(machId));
                        return a.fix ? DeleteRow(a, w, row, 2, kMachNode) : 0;
                      }
                      char node[ADM_NODE_NAME_MAX + 1] = {};
                      // Two separate outcomes: a non-zero answer is a failed lookup and ends the
                      // audit with 4, while 0 with an empty name means that no such node exists.
                      if (admAuditNodeNameForId(t, nodeId, node) != 0) {
                        OUT_DIAG("%s:  Error in obtaining Node information.~", a.name);
                        return kInternal;
                      }
                      if (node[0] != '\0') return 0;
                      outMsgf(a.fix ? 6673 : 6672, a.name, static_cast<int>(nodeId));
                      return a.fix ? DeleteRow(a, w, row, 2, kMachNode) : 0;
                    });
}

int AuditLines(const Audit& a, const char* table, int reported, int repaired, const char* trace) {
  // Machines already reported. It lives outside AuditTable's loop and so spans the batches: 40
  // stray lines of machine 12 give one message, yet with fix all 40 are deleted.
  std::set<int32_t> told;
  return AuditTable(a, table, kLineColumns, trace,
                    [&](tmTxnDesc*, TableHandle* w, ColumnVector* row, const Machines& m, const std::set<int32_t>&) {
                      const int32_t machId = tbIntColumn(row[0], 0);
                      if (m.ids.count(machId) != 0) return 0;
                      if (told.insert(machId).second)
                        outMsgf(a.fix ? repaired : reported, a.name, static_cast<int>(machId));
                      return a.fix ? DeleteRow(a, w, row, 2, table) : 0;
                    });
}

// Ties a column of the definition to its two messages, so that building, floor and room share one
// test.
struct MachCheck {
  int col;
  int reported;
  int repaired;
};

// Has a loop of its own instead of AuditTable because each machine is locked and read again before
// it is judged. It repairs the definitions and adds missing index names first, since the four
// passes at its end measure other tables against the definitions. `*highest` later sets the lower
// limit of the machine id mark.
int AuditMachines(const Audit& a, int32_t* highest) {
  *highest = 0;
  tmTxnDesc* scan = nullptr;
  tmTxnDesc* change = nullptr;
  if (int rc = Begin(&scan); rc != 0) return rc;
  auto fail = [&](int rc) {
    if (change != nullptr) tmAbort(change);
    tmAbort(scan);
    return rc;
  };
  TableHandle* reader = nullptr;
  TableHandle* writer = nullptr;
  int rc = Open(scan, kMachDef, &reader);
  // The universe lock comes with the changing transaction, ahead of the first machine lock in the
  // loop.
  if (rc == 0) rc = BeginChange(a, &change);
  if (rc == 0) rc = Open(change, kMachDef, &writer);
  if (rc == 0) rc = Scan(reader, kMachDef);
  if (rc != 0) return fail(rc);
  std::set<std::string> seen;
  int rows = 0, servers = 0;
  ColumnVector row[kMachDefColumns];
  ColumnVector again[kMachDefColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  char buffer2[TB_ROW_BUFFER_SIZE];
  for (;;) {
    if (a.Cancelled()) return fail(0);
    const int next = RVX_NEXT(reader, row, kMachDefColumns, buffer, kMachDef);
    if (next == 0) break;
    if (next < 0) return fail(kInternal);
    a.Count();
    const std::string name = Text(row[mdName]);
    // A row the fix moved to a later place in the key order comes again.
    if (!seen.insert(name).second) continue;
    // The scan read this row without the machine's lock, so it may have changed since. The lock is
    // taken first and the row then fetched again by its five key columns; the checks below use
    // only that second copy.
    if (RvxLockMachine(change, name.c_str(), a.fix ? xLock : sLock) != 0) {
      OUT_DIAG("%s: Failure in locking Machine Information (%d)~", a.name, -1);
      return fail(kInternal);
    }
    Clear(again, kMachDefColumns);
    for (int i = 0; i < 5; ++i) again[i] = row[i];
    // A machine deleted, or moved to another key, since the scan read it is not found here and is
    // passed over.
    if (tbFetch(writer, again, buffer2, sizeof buffer2) != TB_OK) continue;
    const int32_t id = tbIntColumn(again[mdId], 0);
    // Tracked without regard to `detail`, because the id mark is checked in every run.
    if (id > *highest) *highest = id;
    TRACE(TR_AUDIT, "Auditing Machine %s (%d).\n", name.c_str(), static_cast<int>(id));
    // The name index.
    TRACE(TR_AUDIT, "Auditing machine/machid entries for machine %s (%d).\n", name.c_str(), static_cast<int>(id));
    TableHandle* names = nullptr;
    if ((rc = Open(change, kMachName, &names)) != 0) return fail(rc);
    ColumnVector index[kMachNameColumns] = {tbStringColumn(name.c_str())};
    // Only the presence of the name is tested. Whether its id is right is left to AuditMachNames,
    // which runs after this loop.
    if (tbFetch(names, index, nullptr, 0) != TB_OK) {
      outMsgf(a.fix ? 6681 : 6680, a.name, name.c_str());
      if (a.fix) {
        ColumnVector add[kMachNameColumns] = {tbStringColumn(name.c_str()), tbInt32Column(id)};
        if ((rc = tbInsert(names, add)) != TB_OK) return fail(a.Failed(rc, 102, kMachName, __LINE__));
      }
    }
    // Lines that the definition says exist.
    if (again[mdChars].type == TB_COL_STRING && RvxMachCharExist(change, id) == 0) outMsgf(6662, a.name, name.c_str());
    if (again[mdRecInst].type == TB_COL_STRING && RvxMachRecovInstExist(change, id) == 0)
      outMsgf(6663, a.name, name.c_str());
    int16_t server = static_cast<int16_t>(tbIntColumn(again[mdServer], 0));
    // Field values are judged only in a detailed audit; the name index and the highest id are
    // covered either way.
    if (a.detail) {
      bool bad = false;
      ColumnVector fixed[kMachDefColumns];
      // Starts as a copy of the row, and each bad field is replaced in it, so a machine with
      // several bad fields is rewritten once.
      for (int i = 0; i < kMachDefColumns; ++i) fixed[i] = again[i];
      const int priority = tbIntColumn(again[mdPriority], 0);
      // 1 to 99 is accepted. A priority of 0 or 100 becomes 50.
      if (priority < 1 || priority > 99) {
        outMsgf(a.fix ? 6652 : 6651, a.name, name.c_str());
        fixed[mdPriority] = tbInt16Column(50);
        bad = true;
      }
      const MachCheck places[] = {{mdBuilding, 6653, 6654}, {mdFloor, 6655, 6656}, {mdRoom, 6657, 6658}};
      for (const MachCheck& p : places) {
        if (ValidPlace(Text(again[p.col]))) continue;
        outMsgf(a.fix ? p.repaired : p.reported, a.name, name.c_str());
        // "NONE" passes ValidPlace itself, so the next audit accepts the repaired row.
        fixed[p.col] = tbStringColumn("NONE");
        bad = true;
      }
      if (server != 0 && server != 1) {
        outMsgf(a.fix ? 6660 : 6659, a.name, name.c_str());
        fixed[mdServer] = tbInt16Column(0);
        // The local copy changes too, so a row with a bad value, say 5, is not counted as a server
        // below.
        server = 0;
        bad = true;
      }
      if (bad && a.fix) {
        // Delete and insert instead of an update, because a repaired field can belong to the key.
        // Both run in one transaction, so a failed insert brings the old row back through the
        // abort.
        if ((rc = DeleteRow(a, writer, again, 5, kMachDef)) != 0) return fail(rc);
        if ((rc = tbInsert(writer, fixed)) != TB_OK) return fail(a.Failed(rc, 102, kMachDef, __LINE__));
      }
      if (server == 1) ++servers;
    }
    if (++rows % kBatch == 0) {
      rc = End(a, change);
      change = nullptr;
      // The new transaction must take the universe lock before it locks the next machine, hence
      // BeginChange and not Begin.
      if (rc != 0 || (rc = BeginChange(a, &change)) != 0 || (rc = Open(change, kMachDef, &writer)) != 0)
        return fail(rc);
    }
  }
  // Known only after the last row. It is reported and never repaired, since nothing in the rows
  // tells which machine is the right one.
  if (a.detail && servers > 1) outMsgf(6661, a.name);
  rc = End(a, change);
  change = nullptr;
  const int scanned = End(a, scan);
  if (rc != 0) return rc;
  if (scanned != 0) return scanned;
  // Each pass runs in transactions of its own, so a failure here leaves the repairs made above in
  // place. The second test stops the chain after a cancelled pass, which answers 0.
  if ((rc = AuditMachNames(a)) != 0 || a.Cancelled()) return rc;
  if ((rc = AuditMachNodes(a)) != 0 || a.Cancelled()) return rc;
  if ((rc = AuditLines(a, kMachChar, 6676, 6677, "Auditing all machine characteristics\n")) != 0 || a.Cancelled())
    return rc;
  return AuditLines(a, kRecInst, 6678, 6679, "Auditing all machine recovery instructions\n");
}

// ---------------------------------------------------------------------------
// Recovery media
// ---------------------------------------------------------------------------

int AuditRecovMedia(const Audit& a, int32_t* highest) {
  *highest = 0;
  tmTxnDesc* t = nullptr;
  if (int rc = BeginChange(a, &t); rc != 0) return rc;
  TableHandle* reader = nullptr;
  TableHandle* writer = nullptr;
  int rc = Open(t, kRecovMedia, &reader);
  // A second handle on the same table, so that fetching and changing single rows does not use the
  // handle that carries the scan.
  if (rc == 0) rc = Open(t, kRecovMedia, &writer);
  if (rc == 0) rc = Scan(reader, kRecovMedia);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  ColumnVector row[kMediaColumns];
  ColumnVector again[kMediaColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  char buffer2[TB_ROW_BUFFER_SIZE];
  for (;;) {
    if (a.Cancelled()) {
      tmAbort(t);
      return 0;
    }
    Clear(row, kMediaColumns);
    rc = tbFetchNext(reader, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kRecovMedia);
      tmAbort(t);
      return kInternal;
    }
    a.Count();
    const std::string name = Text(row[rmName]);
    if (RvxLockRecovMedia(t, name.c_str(), a.fix ? xLock : sLock) != 0) {
      OUT_DIAG("%s: Failure in locking recovery media Information (%d)~", a.name, -1);
      tmAbort(t);
      return kInternal;
    }
    Clear(again, kMediaColumns);
    again[rmName] = row[rmName];
    // As with machines, the row is read again under its lock, and one that has gone in the
    // meantime is skipped. Here the name alone is the key.
    if (tbFetch(writer, again, buffer2, sizeof buffer2) != TB_OK) continue;
    const int32_t id = tbIntColumn(again[rmId], 0);
    if (id > *highest) *highest = id;
    TRACE(TR_AUDIT, "Auditing Recovery Media %s (%d).\n", name.c_str(), static_cast<int>(id));
    // The highest id is already noted, so leaving here without `detail` still gives AuditGlobals
    // what it needs.
    if (!a.detail) continue;
    bool bad = false;
    const int flag = tbIntColumn(again[rmFlag], -1);
    if (flag != 0 && flag != 1) {
      outMsgf(a.fix ? 6665 : 6664, a.name, name.c_str());
      // `again` is altered even without fix, but only in memory; the test of `a.fix` below keeps
      // it from the table.
      again[rmFlag] = tbInt16Column(1);
      bad = true;
    }
    const int type = tbIntColumn(again[rmType], -1);
    if (type != 0 && type != 1) {
      outMsgf(a.fix ? 6667 : 6666, a.name, name.c_str());
      again[rmType] = tbInt16Column(0);
      bad = true;
    }
    if (!bad || !a.fix) continue;
    // The name, which is the key, is not changed by a repair, so the row keeps its place in the
    // scan and no set of seen names is needed.
    if ((rc = DeleteRow(a, writer, again, 1, kRecovMedia)) != 0) {
      tmAbort(t);
      return rc;
    }
    if ((rc = tbInsert(writer, again)) != TB_OK) {
      tmAbort(t);
      return a.Failed(rc, 102, kRecovMedia, __LINE__);
    }
  }
  // Committed before the association pass, because AuditTable loads the media ids through a
  // transaction of its own and should find this work finished.
  if ((rc = End(a, t)) != 0) return rc;
  return AuditTable(a, kRmMach, kPairColumns, "Auditing all machineId/recovMediaId pairs\n",
                    [&](tmTxnDesc*, TableHandle* w, ColumnVector* r, const Machines& m, const std::set<int32_t>& media) {
                      const int32_t machId = tbIntColumn(r[0], 0);
                      const int32_t mediaId = tbIntColumn(r[1], 0);
                      // One message per pair, machine first: for (12, 4) with machine 12 gone,
                      // 6669 is given and the row deleted without looking at media 4.
                      if (m.ids.count(machId) == 0) {
                        outMsgf(a.fix ? 6669 : 6668, a.name, static_cast<int>(machId));
                        return a.fix ? DeleteRow(a, w, r, 2, kRmMach) : 0;
                      }
                      if (media.count(mediaId) != 0) return 0;
                      outMsgf(a.fix ? 6671 : 6670, a.name, static_cast<int>(mediaId));
                      return a.fix ? DeleteRow(a, w, r, 2, kRmMach) : 0;
                    });
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

// The attributes in the order the audit adds missing ones, with their
// messages and the value a fix inserts.
struct Missing {
  const char* name;
  int reported;
  int repaired;
  uint32_t type;
  // The 0 listed for the two id marks is not what gets inserted; AuditGlobals computes their value
  // from the highest ids seen.
  int32_t number;
  const char* text;
};
// This is also the list of known names: with fix, AuditGlobals deletes any attribute row that is
// not named here. A new attribute therefore needs an entry here, and a branch in CacheSetting if
// it is cached.
const Missing kMissing[] = {
    {kHwmMachId, 6719, 6720, TB_COL_INT32, 0, nullptr},  {kHwmMediaId, 6721, 6722, TB_COL_INT32, 0, nullptr},
    {kPlanPrefix, 6723, 6724, TB_COL_NULL, 0, nullptr},  {kInstrPrefix, 6725, 6726, TB_COL_NULL, 0, nullptr},
    {kVolPostfix, 6727, 6728, TB_COL_STRING, 0, "@"},    {kPrimPools, 6729, 6730, TB_COL_NULL, 0, nullptr},
    {kCopyPools, 6731, 6732, TB_COL_NULL, 0, nullptr},   {kCmdFile, 6771, 6772, TB_COL_NULL, 0, nullptr},
    {kNotMount, 6769, 6770, TB_COL_STRING, 0, "NOTMOUNTABLE"}, {kCourier, 6735, 6736, TB_COL_STRING, 0, "COURIER"},
    {kVault, 6737, 6738, TB_COL_STRING, 0, "VAULT"},     {kDbBkExpDays, 6739, 6740, TB_COL_INT32, 60, nullptr},
    {kCheckLabel, 6741, 6742, TB_COL_INT16, 1, nullptr}, {kFileProcess, 6743, 6744, TB_COL_INT16, 0, nullptr},
    {kRpfExpDays, 6782, 6783, TB_COL_INT32, 60, nullptr},
};

// A setting the audit set or repaired, into the cached copy (mutex held).
void CacheSetting(rvxVars* v, const char* name, int32_t number, const char* text) {
  rvxOptionsDesc* o = v->options;
  if (o == nullptr) return;
  // `text` must not be null for the text settings. The caller that adds missing rows passes ""
  // where the table gets a null; the range repairs pass null, but only for numeric names.
  if (std::strcmp(name, kPlanPrefix) == 0) StrCopyCut(o->planPrefix, sizeof o->planPrefix, text);
  else if (std::strcmp(name, kInstrPrefix) == 0) StrCopyCut(o->instrPrefix, sizeof o->instrPrefix, text);
  else if (std::strcmp(name, kVolPostfix) == 0) StrCopyCut(o->volPostfix, sizeof o->volPostfix, text);
  else if (std::strcmp(name, kCmdFile) == 0) StrCopyCut(o->cmdFileName, sizeof o->cmdFileName, text);
  else if (std::strcmp(name, kNotMount) == 0) StrCopyCut(o->notMountName, sizeof o->notMountName, text);
  else if (std::strcmp(name, kCourier) == 0) StrCopyCut(o->courierName, sizeof o->courierName, text);
  else if (std::strcmp(name, kVault) == 0) StrCopyCut(o->vaultName, sizeof o->vaultName, text);
  else if (std::strcmp(name, kDbBkExpDays) == 0) o->dbBkExpDays = number;
  else if (std::strcmp(name, kRpfExpDays) == 0) o->rpfExpDays = number;
  else if (std::strcmp(name, kCheckLabel) == 0) o->checkLabel = static_cast<int16_t>(number);
  else if (std::strcmp(name, kFileProcess) == 0) o->fileProcess = static_cast<int16_t>(number);
  else if (std::strcmp(name, kPrimPools) == 0 && o->primPools != nullptr) {
    // The audit only ever adds these two lists as empty, and an empty list is a null pointer in
    // the cached copy, so the old one is released and nothing is built.
    PK_FREE(o->primPools);
    o->primPools = nullptr;
  } else if (std::strcmp(name, kCopyPools) == 0 && o->copyPools != nullptr) {
    PK_FREE(o->copyPools);
    o->copyPools = nullptr;
  }
}

void CacheMark(rvxVars* v, const char* name, int32_t mark) {
  if (std::strcmp(name, kHwmMachId) == 0) {
    v->hwmMachId = mark;
    // The last id is set just below the mark, so no covered ids remain in hand: with mark 18 the
    // last id is 17, and the next one, 18, is not yet covered by the stored mark. Any name but the
    // machine mark's is taken for the media mark.
    v->lastMachId = mark - 1;
  } else {
    v->hwmRecovMediaId = mark;
    v->lastRecovMediaId = mark - 1;
  }
}

// Makes two passes: the first judges the rows that exist and collects their names, the second adds
// what is absent. `highMach` and `highMedia` must come from complete scans, because the id marks
// are checked and set from them.
int AuditGlobals(const Audit& a, int32_t highMach, int32_t highMedia) {
  TRACE(TR_AUDIT, "Auditing RVX Global Variables.\n");
  tmTxnDesc* t = nullptr;
  if (int rc = Begin(&t); rc != 0) return rc;
  TableHandle* reader = nullptr;
  TableHandle* writer = nullptr;
  int rc = Open(t, kAttributes, &reader);
  if (rc == 0) rc = Open(t, kAttributes, &writer);
  if (rc == 0) rc = Scan(reader, kAttributes);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  rvxVars* v = a.online ? rvxGetVars() : nullptr;
  // The component record is touched only by a fixing audit in a running server that has one. Its
  // mutex is then held across both passes, so nobody taking it sees half of the repairs.
  const bool cache = a.fix && v != nullptr;
  if (cache) pkAcquireMutex(&v->mutex);
  auto fail = [&](int code) {
    // Every exit between here and the release at the end must go through `fail`, or the mutex
    // would stay held.
    if (cache) pkReleaseMutex(&v->mutex);
    tmAbort(t);
    return code;
  };
  std::set<std::string> seen;
  ColumnVector row[kAttrColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    const int next = RVX_NEXT(reader, row, kAttrColumns, buffer, kAttributes);
    if (next == 0) break;
    if (next < 0) return fail(kInternal);
    a.Count();
    const std::string name = Text(row[0]);
    bool known = false;
    for (const Missing& m : kMissing) known = known || name == m.name;
    if (!known) {
      outMsgf(a.fix ? 6718 : 6717, a.name);
      if (a.fix && (rc = DeleteRow(a, writer, row, 2, kAttributes)) != 0) return fail(rc);
      continue;
    }
    // Noted before the value is judged, so a row with a bad value is updated below and not
    // inserted a second time.
    seen.insert(name);
    const int32_t value = tbIntColumn(row[2], -1);
    // Value checks: the mark above the highest id, the ranges of the others.
    struct Range {
      const char* name;
      int32_t low, high;
      int reported, repaired;
      int32_t repair;
      uint32_t type;
    };
    // Built inside the loop because the lower limits of the marks depend on this run: with highest
    // machine id 17 a stored mark must be at least 18, so 17 is reported. The day counts accept 0
    // to 9999, and 10000 becomes 60.
    const Range ranges[] = {
        {kHwmMachId, highMach + 1, INT32_MAX, 6649, 6650, admAuditMarkAbove(highMach), TB_COL_INT32},
        {kHwmMediaId, highMedia + 1, INT32_MAX, 6745, 6746, admAuditMarkAbove(highMedia), TB_COL_INT32},
        {kDbBkExpDays, 0, 9999, 6711, 6712, 60, TB_COL_INT32},
        {kCheckLabel, 0, 1, 6713, 6714, 1, TB_COL_INT16},
        {kFileProcess, 0, 1, 6715, 6716, 0, TB_COL_INT16},
        {kRpfExpDays, 0, 9999, 6780, 6781, 60, TB_COL_INT32},
    };
    for (const Range& r : ranges) {
      if (name != r.name) continue;
      // A null value fails whatever number it converts to. The break also ends the search, since a
      // name has one range at most.
      if (row[2].type != TB_COL_NULL && value >= r.low && value <= r.high) break;
      outMsgf(a.fix ? r.repaired : r.reported, a.name);
      if (!a.fix) break;
      // The first two columns are the key and stay as read; only the value column is replaced.
      ColumnVector fixed[kAttrColumns] = {row[0], row[1]};
      fixed[2] = r.type == TB_COL_INT16 ? tbInt16Column(r.repair) : tbInt32Column(r.repair);
      if ((rc = tbUpdate(writer, fixed, 2)) != TB_OK) return fail(a.Failed(rc, 103, kAttributes, __LINE__));
      if (cache) {
        // Compares pointers, not text. This works because the table above is filled from these
        // same constants; an entry written as a separate literal would not be sure to match.
        if (r.name == kHwmMachId || r.name == kHwmMediaId) CacheMark(v, r.name, r.repair);
        else CacheSetting(v, r.name, r.repair, nullptr);
      }
      break;
    }
  }
  // Runs after the scan has ended, when `seen` is complete. In an empty table all entries count as
  // missing.
  for (const Missing& m : kMissing) {
    if (seen.count(m.name) != 0) continue;
    outMsgf(a.fix ? m.repaired : m.reported, a.name);
    if (!a.fix) continue;
    int32_t number = m.number;
    if (m.name == kHwmMachId) number = admAuditMarkAbove(highMach);
    if (m.name == kHwmMediaId) number = admAuditMarkAbove(highMedia);
    ColumnVector add[kAttrColumns] = {tbStringColumn(m.name), tbInt32Column(1)};
    // TB_COL_NULL has no branch: the value column stays as initialised, and the row records a
    // setting without a value.
    if (m.type == TB_COL_INT32) add[2] = tbInt32Column(number);
    else if (m.type == TB_COL_INT16) add[2] = tbInt16Column(number);
    else if (m.type == TB_COL_STRING) add[2] = tbStringColumn(m.text);
    if ((rc = tbInsert(writer, add)) != TB_OK) return fail(a.Failed(rc, 102, kAttributes, __LINE__));
    if (cache) {
      if (m.name == kHwmMachId || m.name == kHwmMediaId) CacheMark(v, m.name, number);
      else CacheSetting(v, m.name, number, m.text != nullptr ? m.text : "");
    }
  }
  if (cache) pkReleaseMutex(&v->mutex);
  return End(a, t);
}

}  // namespace

// Runs the phases in a fixed order, machines, media, attributes, because the last one needs the
// highest ids found by the first two. Each phase commits its own work, so an error in a later one
// does not take back earlier repairs.
int rvxAudit(const char* auditName, int reserved, AuditControl* control) {
  (void)reserved;
  Audit a{auditName != nullptr ? auditName : "AUDITDB", control, control != nullptr && control->fix != 0,
          control != nullptr && control->detail != 0, control != nullptr && control->online != 0};
  outMsgf(6646, a.name);
  int32_t highMach = 0, highMedia = 0;
  int rc = AuditMachines(a, &highMach);
  if (rc != 0) return rc;
  TRACE(TR_AUDIT, "Highest Machine Id Seen is %d.\n", static_cast<int>(highMach));
  // More than a quick exit: a cancelled scan may not have met the highest id, and a mark set from
  // it could fall below ids in use. The attributes must not be audited after a cancel.
  if (a.Cancelled()) return 0;
  rc = AuditRecovMedia(a, &highMedia);
  if (rc != 0) return rc;
  TRACE(TR_AUDIT, "Highest Recovery Media Id Seen is %d.\n", static_cast<int>(highMedia));
  if (a.Cancelled()) return 0;
  rc = AuditGlobals(a, highMach, highMedia);
  TRACE(TR_AUDIT, "Exiting rvxAudit \n");
  return rc;
}
