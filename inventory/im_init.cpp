// Start-up and install of the inventory: the anchor, the first id batch, the
// compression mark, the object range row, the tables of newer levels and the
// conversion of the old group-member table.
#include <cstring>
#include <vector>

#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

// Brings the inventory up, converts older layouts and holds its small setters and reports.
// imInstall creates the tables and the global row in the caller's transaction. imInit builds the
// shared anchor, reads that row, obtains an object id, settles the compression mark, then creates,
// widens or converts tables in a series of transactions of its own, so a late failure leaves the
// earlier commits in place. Anchor fields are shared between threads and are mostly reached under
// imMutex, while a change of the compression mark also holds idLatch across its database write.
// imTerm undoes the anchor, and the setters and queries treat a missing anchor as nothing to do,
// not found or an internal error.
struct TableDef {
  const char* name;
  int columns;
  int keys;
  int parts;
};

// Converted per transaction.
constexpr int kConvertBatch = 256;

// Stops at the first table that fails and leaves the ones already created to the caller, whose
// transaction decides whether they stay.
int CreateTables(tmTxnDesc* txn, const TableDef* defs, int count) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(defs[i].name, kBackupGroups) == 0) TRACE(TR_GROUP, "Creating Backup.Groups table.\n");
    int rc = tbCreate(txn, defs[i].name, defs[i].columns, defs[i].keys, defs[i].parts);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, defs[i].name);
      return -1;
    }
  }
  return 0;
}

// Opens the table and creates it when it does not exist: 0, or -1 after its
// message (`createDiag` chooses the creation failure's form).
int OpenOrCreate(tmTxnDesc* txn, const TableDef& def, bool widen, bool createDiag) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, def.name, &h);
  // Code 11 means that the table does not exist. Any other failure is reported as an open error
  // and never leads to a creation.
  if (rc == 11) {
    if (std::strcmp(def.name, kBackupGroups) == 0) TRACE(TR_GROUP, "Creating Backup.Groups table.\n");
    rc = tbCreate(txn, def.name, def.columns, def.keys, def.parts);
    if (rc != 0) {
      if (createDiag)
        OUT_DIAG("Error %d creating table %s.~", rc, def.name);
      else
        outMsgf(100, __FILE__, __LINE__, rc, def.name);
      return -1;
    }
    // A table created here already has def.columns columns, so the widening below concerns
    // existing tables only.
    return 0;
  }
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, def.name);
    return -1;
  }
  if (!widen) return 0;
  int columns = 0;
  // The storage agent widens nothing the database server cannot report.
  if (tbGetAttr(h, &columns, nullptr, nullptr) != 0) return pkIsServerRole() ? -1 : 0;
  // Widening only adds columns at the end and never removes any: a table with 10 columns and a
  // definition of 12 is extended by 2, while one with 12 or more is left as it is.
  if (columns < def.columns && tbExtend(h, def.columns - columns) != 0) return -1;
  return 0;
}

// Ends the transaction and turns any failure into -1. With a `diag` text only that text is
// written; without one the message tells a rollback (2183) from other end failures (107).
int EndTxn(tmTxnDesc* txn, const char* diag) {
  int rc = tmEnd(txn);
  if (rc == 0) return 0;
  if (diag != nullptr) {
    OUT_DIAG("%s", diag);
  } else {
    char text[TM_TSN_TEXT_SIZE + 8];
    if (rc == TM_ABORTED)
      outMsgf(2183, tmPrtTid(txn, text));
    else
      outMsgf(107, __FILE__, __LINE__, tmPrtTid(txn, text));
  }
  return -1;
}

// A change of the group conversion that the database refused: 15 after
// message 130 (log full), 16 after 131 (database full), else 19 after the
// table diagnostic `number` naming `line`.
int ConvertRefused(int rc, int number, const char* table, int line) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return IM_LOG_FULL;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return IM_DB_FULL;
  }
  // `line` is handed in by the caller, so the message points at the table call that failed and not
  // at this helper.
  outMsgf(number, __FILE__, line, rc, table);
  return IM_INTERNAL;
}

// Inserts a row of "Inventory.Attributes": 0, or -1 after message 102.
int InsertAttributes(TableHandle* h, ColumnVector* row) {
  int rc = tbInsert(h, row);
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kAttributes);
    return -1;
  }
  return 0;
}

// Loads the stored object range into the anchor, or inserts an empty range row on the first start.
// After an insert the anchor is not touched.
int CheckObjectRange(tmTxnDesc* txn, InventoryAnchor* a) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    OUT_DIAG("Error %d opening table %s.~", rc, kAttributes);
    return -1;
  }
  ColumnVector row[6]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Text(row[0], kObjRangeKey);
  rc = tbFetch(h, row, buffer, sizeof(buffer));
  if (rc == 0) {
    // A null column leaves the anchor field as it was, which is zero in a new anchor;
    // imGetObjectRange takes a zero in any of the four as no range set.
    if (!IsNull(row[1])) a->objRangeBegin = GetDate(row[1]);
    if (!IsNull(row[2])) a->objRangeEnd = GetDate(row[2]);
    if (!IsNull(row[3])) a->objRangeLow = GetInt64(row[3]);
    if (!IsNull(row[4])) a->objRangeHigh = GetInt64(row[4]);
    return 0;
  }
  // Only a missing row leads on to the insert. Another fetch error must not, since the row may
  // exist and hold a range.
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAttributes);
    return -1;
  }
  unsigned char zero1[PACKED_DATE_LENGTH], zero2[PACKED_DATE_LENGTH];
  // The key is set again because the row array has been through tbFetch. Each date column gets a
  // buffer of its own, and both buffers must live until the insert is done.
  Text(row[0], kObjRangeKey);
  Date(row[1], zero1, DATE_NONE);
  Date(row[2], zero2, DATE_NONE);
  Int64(row[3], 0);
  Int64(row[4], 0);
  Null(row[5]);
  return InsertAttributes(h, row);
}

// The caller's buffer must hold both parts, the blank and the terminator: with two 32-byte parts
// that is at most 31 + 1 + 31 + 1 = 64 bytes, which fits the 80 bytes ConvertGroupMembersTable
// provides.
void DateTimeText(char* text) {
  PackedDate now{};
  LocalDate(&now);
  char date[32], time[32];
  FmtDate(now, date);
  FmtTime(now, time);
  std::strcpy(text, date);
  std::strcat(text, " ");
  std::strcat(text, time);
}

// One row of the old member table, kept in memory between the scan and the changes. A zero
// `member` or a zero `leader` has a special meaning in ConvertBatch.
struct MemberRow {
  uint64_t leader;
  uint64_t member;
};

// The node and file space of an object from its "Object.Ids" row: 0, 2
// when it has none, another table code.
int ObjectOwner(TableHandle* ids, uint64_t objId, int32_t* nodeId, int32_t* fsId) {
  ColumnVector row[12]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Int64(row[0], objId);
  int rc = tbFetch(ids, row, buffer, sizeof(buffer));
  // On any failure the two outputs keep their former values, so the caller has to look at the code
  // before using them.
  if (rc != 0) return rc;
  *nodeId = tbIntColumn(row[2], 0);
  *fsId = tbIntColumn(row[3], 0);
  return 0;
}

// One transaction of the conversion: up to 256 rows moved. 0 with *done set
// at the end of the table, or a code.
int ConvertBatch(bool* done) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Unable to begin txn.~");
    return -1;
  }
  // Rolls the batch back and passes the code through. Deletes and inserts share one transaction,
  // so after an abort the old rows are back in the member table and a later start can convert them
  // again.
  auto abort = [&](int rc) {
    tmAbort(txn);
    return rc;
  };
  TableHandle *ids = nullptr, *members = nullptr, *groups = nullptr;
  const char* names[3] = {kObjectIds, kGroupMembers, kBackupGroups};
  TableHandle** handles[3] = {&ids, &members, &groups};
  for (int i = 0; i < 3; ++i) {
    int rc = tbOpen(txn, names[i], handles[i]);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, names[i]);
      return abort(-1);
    }
  }
  // The rows are gathered first and changed afterwards, so the scan of the member table is over
  // before the loop below deletes from that table.
  std::vector<MemberRow> rows;
  // The search has no bounds, so each batch starts at the beginning of the table. This works
  // because the batches before it deleted what they read.
  int rc = tbSearchBounds(members, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kGroupMembers);
    return abort(IM_INTERNAL);
  }
  // At least 256 rows, and the rest of the last leader's rows: a group is
  // converted in one transaction, so a batch that ends (or a start killed
  // between two batches) never leaves a group half converted.
  *done = false;
  for (;;) {
    ColumnVector row[2]{};
    unsigned char rowBuffer[64];
    rc = tbFetchNext(members, row, rowBuffer, sizeof(rowBuffer));
    if (rc == TB_NOT_FOUND) {
      *done = true;
      break;
    }
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kGroupMembers);
      return abort(IM_INTERNAL);
    }
    MemberRow next{GetInt64(row[0]), GetInt64(row[1])};
    // The row that ends the batch is read but not kept; as it is not deleted either, the next
    // batch finds it again. If row 256 belongs to a leader with 300 more rows, the batch grows to
    // 556 and stops at the next leader. Rows with leader 0 form no group, so such a row ends a
    // full batch at once.
    if (static_cast<int>(rows.size()) >= kConvertBatch &&
        (next.leader != rows.back().leader || next.leader == 0))
      break;
    rows.push_back(next);
  }
  uint64_t previousLeader = 0;
  bool known = false, waitingDeletion = false, markerDone = false;
  int32_t nodeId = 0, fsId = 0;
  // Rows of one leader must come one after the other here, since the flags describe only the
  // current leader and are reset when it changes.
  for (const MemberRow& m : rows) {
    ColumnVector key[2];
    Int64(key[0], m.leader);
    Int64(key[1], m.member);
    // Each row is deleted before it is known whether it converts, also when it is skipped later. A
    // row left behind would be read again by the next batch, and the conversion would never reach
    // the end of the table.
    rc = tbDelete(members, key, nullptr, 0);
    if (rc != 0) return abort(ConvertRefused(rc, 104, kGroupMembers, __LINE__));
    // Leader 0 counts as new on each row, so nothing learnt from one such row is applied to the
    // next.
    bool newLeader = m.leader != previousLeader || m.leader == 0;
    if (newLeader) {
      // A new leader: what the previous one noted is forgotten.
      known = false;
      waitingDeletion = false;
      markerDone = false;
      previousLeader = m.leader;
      rc = ObjectOwner(ids, m.leader, &nodeId, &fsId);
      if (rc == 0) {
        known = true;
      } else if (rc != TB_NOT_FOUND) {
        outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
        // The leader has no object row and its first entry has member 0. Node and file space are
        // still unknown, so the marker row has to wait for a member that has an object row.
        return abort(IM_INTERNAL);
      } else if (m.member == 0) {
        waitingDeletion = true;
      }
    }
    // A leader without a row: its node and file space come from a member.
    bool fromMember = !known && m.member != 0 && !markerDone;
    // The lookup is repeated for each member until one has an object row; its node and file space
    // then serve the leader's following rows too.
    if (fromMember) {
      rc = ObjectOwner(ids, m.member, &nodeId, &fsId);
      if (rc == 0) {
        known = true;
      } else if (rc == TB_NOT_FOUND) {
        // The member has no row either: it is skipped, the rest of the table
        // still converts.
        OUT_DIAG("Group member %u.%u of leader %u.%u has no object row; skipped.\n",
                 static_cast<unsigned>(m.member >> 32), static_cast<unsigned>(m.member),
                 static_cast<unsigned>(m.leader >> 32), static_cast<unsigned>(m.leader));
      } else {
        outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
        return abort(IM_INTERNAL);
      }
    }
    // Nothing is inserted for a row whose owner is unknown. This covers the entry with member 0
    // that waits, members without an object row, and the rest of a group whose marker has been
    // written.
    if (!known) continue;
    ColumnVector out[4];
    // The marker has zero node and file space, and its third column packs the real ones: node 5
    // and file space 3 give 0x0000000500000003. The casts to unsigned keep a negative file space
    // from spreading its sign into the node half. For leader L with entries 0, m1 and m2, where m1
    // has an object row, m1 yields the marker with L in column 3, and clearing `known` while
    // setting `markerDone` makes m2 insert nothing.
    if (waitingDeletion) {
      Int32(out[0], 0);
      Int32(out[1], 0);
      Int64(out[2], (static_cast<uint64_t>(static_cast<uint32_t>(nodeId)) << 32) | static_cast<uint32_t>(fsId));
      Int64(out[3], m.leader);
      waitingDeletion = false;
      known = false;
      markerDone = true;
    } else {
      Int32(out[0], nodeId);
      Int32(out[1], fsId);
      Int64(out[2], m.leader);
      Int64(out[3], m.member);
    }
    rc = tbInsert(groups, out);
    // A row that is already in the new table counts as converted, so a duplicate does not stop the
    // batch.
    if (rc == 0 || rc == TB_DUPLICATE) continue;
    return abort(ConvertRefused(rc, 102, kBackupGroups, __LINE__));
  }
  rc = EndTxn(txn, nullptr);
  if (rc == 0) TRACE(TR_GROUP, "%d rows of %s converted.\n", static_cast<int>(rows.size()), kGroupMembers);
  return rc;
}

// Runs batches until one reports the end of the table, then destroys the old table in a
// transaction of its own. A run that stops halfway keeps its committed batches, and because imInit
// decides by the old table's existence, the next start takes up the rows that remain.
int ConvertGroupMembersTable() {
  char when[80];
  DateTimeText(when);
  outMsgf(947, when);
  for (bool done = false; !done;) {
    int rc = ConvertBatch(&done);
    // `done` may already be true when the commit of the last batch fails, so the code is looked at
    // before the loop condition; otherwise the table would be destroyed with rows not converted.
    if (rc != 0) return rc;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Unable to begin txn.~");
    return -1;
  }
  int rc = tbDestroy(txn, kGroupMembers);
  if (rc != 0) {
    tmAbort(txn);
    OUT_DIAG("Error %d deleting table %s.~", rc, kGroupMembers);
    return -1;
  }
  if (EndTxn(txn, nullptr) != 0) return -1;
  DateTimeText(when);
  outMsgf(948, when);
  return 0;
}

// Makes sure that the tables of one group exist, all in one transaction: if one cannot be opened
// or created, the creations before it are rolled back too. Existing tables are not widened.
int PairOfTables(const TableDef* defs, int count) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning update transaction.~");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (OpenOrCreate(txn, defs[i], false, false) != 0) {
      tmAbort(txn);
      return -1;
    }
  }
  // The server role's start turns the restores that ran at the last stop
  // restartable (in the storage agent the rows are the database server's,
  // which resets them at its own start).
  if (pkIsServerRole() && std::strcmp(defs[count - 1].name, kRestoreSessions) == 0) {
    TableHandle* h = nullptr;
    if (tbOpen(txn, kRestoreSessions, &h) == 0) im::ImResetRestore(txn, h);
  }
  return EndTxn(txn, "Error committing update transaction.~");
}

// Returns null when there is no memory. The anchor is published last, after the memory is zeroed
// and the mutexes and the latch exist, so nobody can find it half built.
InventoryAnchor* MakeAnchor(int expInterval, int expQuiet, int restoreInterval) {
  auto* a = static_cast<InventoryAnchor*>(PK_ALLOC(sizeof(InventoryAnchor)));
  if (a == nullptr) return nullptr;
  std::memset(a, 0, sizeof(*a));
  pkCreateMutex(&a->imMutex);
  pkCreateMutex(&a->restMutex);
  CreateXLatch(&a->idLatch);
  a->expInterval = expInterval;
  a->expQuiet = expQuiet;
  a->restoreInterval = restoreInterval;
  pkSetAnchor(ANCHOR_INVENTORY, a);
  return a;
}

// Each entry gives columns, keys and parts. The counts have to agree with the row arrays in the
// code, such as the 6 columns of the attributes rows and the 12 that ObjectOwner fetches.
const TableDef kInstallTables[] = {
    {kAttributes, 6, 1, 0},      {kBackupObjects, 19, 8, 4},     {kArchiveObjects, 15, 7, 3},
    {kDescriptions, 11, 3, 0},   {kObjsByDescription, 5, 4, 0},  {kSpaceManObjects, 12, 4, 3},
    {kSpaceManExtObjects, 5, 1, 0}, {kObjectIds, 12, 1, 0},      {kExpiringObjects, 8, 7, 5},
    {kFilespaces, 16, 2, 0},     {kNodeIdAssignment, 4, 1, 0},   {kAuthRules, 12, 3, 0},
    {kSortedObjects, 6, 4, 0},   {kBackupGroups, 4, 4, 0},       {kUnresolvedObjects, 3, 3, 0},
};

// Existing databases get their new columns through this list. A column added to one of these
// tables belongs here as well as in kInstallTables; with only the latter changed, a new
// installation would have it and an existing one would not.
const TableDef kWidened[] = {
    {kObjectIds, 12, 1, 0},       {kBackupObjects, 19, 8, 4}, {kExpiringObjects, 8, 7, 5},
    {kArchiveObjects, 15, 7, 3},  {kNodeIdAssignment, 4, 1, 0}, {kFilespaces, 16, 2, 0},
    {kAuthRules, 12, 3, 0},
};

// The agent's inventory lives on its database server: without an answer
// from it the start goes on with the anchor alone, and each inventory call
// fails with its own code until the server answers.
int AgentWithoutServer() {
  OUT_DIAG("The inventory of the database server cannot be read; it is not available yet.~");
  return 0;
}

}  // namespace

// Works in the caller's transaction and does not end it, so after -1 the caller has to roll back.
// The object range row is not made here; imInit adds it when it finds none.
int imInstall(tmTxnDesc* txn, PackedDate /*installDate*/) {
  if (CreateTables(txn, kInstallTables, static_cast<int>(std::size(kInstallTables))) != 0) return -1;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    return -1;
  }
  ColumnVector row[6];
  Text(row[0], kGaKey);
  Int64(row[1], 1);
  // Column 2 is the compression mark. Null means unknown, and it is what makes the first start in
  // the server role assign a mark, unless compressionRisk is set.
  Null(row[2]);
  Int32(row[3], 2);
  Null(row[4]);
  Null(row[5]);
  return InsertAttributes(h, row);
}

// Returns 0, 20 when the global row cannot be fetched, 19 when object ids or the mark cannot be
// assigned, and -1 for the other failures. An agent whose database server does not answer also
// gets 0. The anchor stays in place after a failure and is released by imTerm.
int imInit(int /*maxSessions*/, int /*phase*/, int expInterval, int expQuiet, int restoreInterval, int /*reserved*/) {
  // Some start types call this twice; the anchor of the first call stays.
  InventoryAnchor* a = Anchor();
  // The intervals passed in are used only when the anchor is made here; a second call does not
  // change them.
  if (a == nullptr) a = MakeAnchor(expInterval, expQuiet, restoreInterval);
  if (a == nullptr) {
    OUT_DIAG("Insufficient memory to initialize IM component.~");
    return -1;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Unable to begin IM init read transaction.\n");
    // In the agent the transaction is the database server's (see below).
    return pkIsServerRole() ? -1 : 0;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    if (!pkIsServerRole()) return AgentWithoutServer();
    return -1;
  }
  ColumnVector ga[6]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Text(ga[0], kGaKey);
  rc = tbFetch(h, ga, buffer, sizeof(buffer));
  if (rc != 0) {
    tmAbort(txn);
    OUT_DIAG("Error %d fetch from table %s.\n", rc, kAttributes);
    // For an agent only a missing session counts as the server not being there; another fetch
    // error ends its start as it does in the server role.
    if (!pkIsServerRole() && rc == TB_NO_SESSION) return AgentWithoutServer();
    return 20;
  }
  bool markNull = IsNull(ga[2]);
  // The value is meaningful only when `markNull` is false, and both uses below check that first.
  uint64_t mark = GetInt64(ga[2]);

  pkAcquireMutex(&a->imMutex);
  a->idCount = 0;
  pkReleaseMutex(&a->imMutex);
  uint64_t id = 0;
  // The id itself is not used. The call shows at start whether ids can be obtained, and a failure
  // ends the start here instead of at the first stored object.
  if (imAssignObjId(&id) != 0) {
    tmAbort(txn);
    OUT_DIAG("Error Acquireing new object ids.~");
    return 19;
  }

  // The compression mark is the database server's: an agent leaves it.
  if (pkIsServerRole()) {
    ServerOptions* options = optServerOptions();
    // The option outranks the stored mark: even a mark in the row is then replaced by null, and
    // the anchor's state becomes unknown.
    if (options != nullptr && options->compressionRisk != 0) {
      ImSetUnknownHWMCompression();
    } else if (!markNull) {
      pkAcquireMutex(&a->imMutex);
      a->hwmCompressionObjId = mark;
      a->compressionKnown = 1;
      pkReleaseMutex(&a->imMutex);
    } else {
      // The state is cleared first because ImSetHWMCompression leaves a known mark alone and still
      // returns 0, so a value left from an earlier call would keep the new mark from being
      // written.
      pkAcquireMutex(&a->imMutex);
      a->hwmCompressionObjId = 0;
      a->compressionKnown = 0;
      pkReleaseMutex(&a->imMutex);
      uint64_t newMark = 0;
      // The mark is a newly assigned object id. It is written and committed in a transaction of
      // its own, so it stays even if a later step aborts `txn`.
      if (imAssignObjId(&newMark) != 0 || ImSetHWMCompression(newMark) != 0) {
        tmAbort(txn);
        OUT_DIAG("Error assigning compression HWM object id.~");
        return 19;
      }
    }
  } else if (!markNull) {
    // The agent only copies a mark that is set into its anchor. A null one leaves the anchor as it
    // is, and nothing is written to the row.
    pkAcquireMutex(&a->imMutex);
    a->hwmCompressionObjId = mark;
    a->compressionKnown = 1;
    pkReleaseMutex(&a->imMutex);
  }

  if (CheckObjectRange(txn, a) != 0) {
    OUT_DIAG("Failure initializing object range row.\n");
    tmAbort(txn);
    return -1;
  }
  // These tables, those of the next loop and the object range row share one transaction, so a
  // failure at any of them takes back all the creations and widenings made in it.
  for (const TableDef& def : kWidened) {
    if (OpenOrCreate(txn, def, true, true) != 0) {
      OUT_DIAG("The inventory cannot use table %s.~", def.name);
      tmAbort(txn);
      return -1;
    }
  }
  // The reorganised description index is there from the start too: a
  // storage agent, which cannot create tables, converts nodes to it.
  const TableDef startTables[] = {{kDescriptions, 11, 3, 0},
                                  {kObjsByDescription, 5, 4, 0},
                                  {kBackupGroups, 4, 4, 0},
                                  {"Arch.Description.Objects", 8, 8, 0}};
  for (const TableDef& def : startTables) {
    if (OpenOrCreate(txn, def, def.name != kBackupGroups, true) != 0) {
      tmAbort(txn);
      return -1;
    }
  }
  // The commit has to come before the conversion, because ConvertBatch opens the new group table
  // in transactions of its own and needs it to exist there.
  if (EndTxn(txn, nullptr) != 0) return -1;

  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Cannot start initialization txn for IM.~");
    return -1;
  }
  rc = tbOpen(txn, kGroupMembers, &h);
  if (rc != 0 && rc != 11) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kGroupMembers);
    return -1;
  }
  // An old member table that can be opened is the only sign that a conversion is due; code 11
  // means that there is nothing to convert. The transaction that looked is ended first, since the
  // conversion changes and finally destroys that table in others.
  bool convert = rc == 0;
  if (EndTxn(txn, nullptr) != 0) return -1;
  if (convert) {
    rc = ConvertGroupMembersTable();
    if (rc != 0) {
      OUT_DIAG("Error %d converting %s to %s.~", rc, kGroupMembers, kBackupGroups);
      return -1;
    }
  }

  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Cannot start initialization txn for IC.~");
    return -1;
  }
  if (OpenOrCreate(txn, {kUnresolvedObjects, 3, 3, 0}, false, true) != 0) {
    tmAbort(txn);
    return -1;
  }
  if (EndTxn(txn, "Error committing transaction.~") != 0) return -1;

  const TableDef spaceMgmt[] = {{kSpaceManObjects, 12, 4, 3}, {kSpaceManExtObjects, 5, 1, 0}};
  const TableDef restore[] = {{kRestoreObjects, 11, 3, 0}, {kRestoreSessions, 31, 7, 0}};
  if (PairOfTables(spaceMgmt, 2) != 0) return -1;
  // The sessions table is second in its array, as the reset of interrupted restores in
  // PairOfTables requires.
  if (PairOfTables(restore, 2) != 0) return -1;
  return 0;
}

namespace im {

namespace {

// Writes column 2 of "IMGAKEY" (`value` null when `set` is false) in a
// transaction of its own under the global-attributes lock.
int WriteCompressionMark(bool set, uint64_t value) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning IM update transaction.\n");
    return IM_INTERNAL;
  }
  // The lock comes before the table is opened and the row is changed, so that writers of the
  // global row follow one another. It belongs to the transaction, which is why each failure path
  // after it aborts.
  if (ImLockGlobalAttr(txn, sixLock) != 0) {
    tmAbort(txn);
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    tmAbort(txn);
    OUT_DIAG("Error %d opening table %s.\n", rc, kAttributes);
    return IM_INTERNAL;
  }
  ColumnVector row[6]{};
  Text(row[0], kGaKey);
  // Only the key and the mark are filled in; the update is for column 2 alone, so the other
  // columns of the row need no values here.
  if (set)
    Int64(row[2], value);
  else
    Null(row[2]);
  rc = tbUpdate(h, row, 2);
  if (rc != 0) {
    tmAbort(txn);
    // The two full conditions are returned without a message, so the caller can tell them from an
    // internal error.
    if (rc == TB_DB_FULL) return IM_DB_FULL;
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    OUT_DIAG("Error %d updating table %s.\n", rc, kAttributes);
    return IM_INTERNAL;
  }
  char text[TM_TSN_TEXT_SIZE + 8];
  rc = tmEnd(txn);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tmPrtTid(txn, text));
    return IM_TXN_ABORTED;
  }
  if (rc != 0) {
    outMsgf(107, __FILE__, __LINE__, tmPrtTid(txn, text));
    return IM_INTERNAL;
  }
  return 0;
}

// Writes the compression mark under the id latch (the anchor's mutex, held
// on entry, is given up while the row is written), records it in the
// anchor and lets both go: the write's code.
int WriteMarkLatched(InventoryAnchor* a, bool known, uint64_t objId) {
  // Waiting for the database with the mutex held would block everyone who needs the anchor. The
  // latch stays held meanwhile, so no second change of the mark can come between the write and its
  // record in the anchor.
  pkReleaseMutex(&a->imMutex);
  int rc = WriteCompressionMark(known, objId);
  pkAcquireMutex(&a->imMutex);
  // The anchor follows only a committed write. After a failure it keeps the old mark, so memory
  // and row still agree.
  if (rc == 0) {
    a->hwmCompressionObjId = objId;
    a->compressionKnown = known ? 1 : 0;
  }
  // Both are let go on every path, so a caller must not release the latch or the mutex again after
  // this call.
  ReleaseXLatch(&a->idLatch);
  pkReleaseMutex(&a->imMutex);
  return rc;
}

}  // namespace

// Sets the mark only while it is unknown. A known mark is kept, a diagnostic shows both values,
// and the answer is still 0, so 0 does not prove that `objId` was stored. To replace a mark,
// ImSetUnknownHWMCompression has to succeed first.
int ImSetHWMCompression(uint64_t objId) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  pkAcquireMutex(&a->imMutex);
  AcquireXLatch(&a->idLatch, &a->imMutex);
  if (a->compressionKnown) {
    OUT_DIAG("Error setting invnetory HWM compression - current %u %u : target %u %u.~",
             static_cast<unsigned>(a->hwmCompressionObjId >> 32), static_cast<unsigned>(a->hwmCompressionObjId),
             static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
    ReleaseXLatch(&a->idLatch);
    pkReleaseMutex(&a->imMutex);
    return 0;
  }
  return WriteMarkLatched(a, true, objId);
}

// Writes null to the row and records mark 0 as unknown in the anchor. Unlike ImSetHWMCompression
// it does not look at the present state, so it also writes when the mark is already unknown.
int ImSetUnknownHWMCompression() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  pkAcquireMutex(&a->imMutex);
  AcquireXLatch(&a->idLatch, &a->imMutex);
  return WriteMarkLatched(a, false, 0);
}

int ImForgetCompressionForImport() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return 0;
  pkAcquireMutex(&a->imMutex);
  bool marked = a->hwmCompressionObjId != 0;
  // The mutex is released before the next step because ImSetUnknownHWMCompression acquires it
  // itself. With mark 0 there is nothing to forget and no transaction is started.
  pkReleaseMutex(&a->imMutex);
  if (!marked || ImSetUnknownHWMCompression() == 0) return 0;
  OUT_DIAG("Error setting HWM compression to UNKNOWN.~");
  return IM_INTERNAL;
}

}  // namespace im

// Copies the four values under the mutex, so they belong together, and checks and formats them
// after its release. The outputs are written only when 0 is returned.
int imGetObjectRange(uint64_t* lowId, uint64_t* highId, PackedDate* beginDate, PackedDate* endDate) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_NOT_FOUND;
  pkAcquireMutex(&a->imMutex);
  PackedDate begin = a->objRangeBegin, end = a->objRangeEnd;
  uint64_t low = a->objRangeLow, high = a->objRangeHigh;
  pkReleaseMutex(&a->imMutex);
  // All four values have to be set; a range with only dates or only ids counts as none.
  if (begin.year == 0 || low == 0 || end.year == 0 || high == 0) return IM_NOT_FOUND;
  char d1[32], t1[32], d2[32], t2[32];
  if (CmpDate(end, begin) < 0) {
    outTee("Invalid time range: Begin: %s %s End: %s %s\n", FmtDate(begin, d1), FmtTime(begin, t1),
             FmtDate(end, d2), FmtTime(end, t2));
    return IM_NOT_FOUND;
  }
  // Equal bounds are valid: a low and high id of 7 describe a range of one object, and equal dates
  // pass the check above in the same way.
  if (high < low) {
    outTee("Invalid object range: Begin: %u.%u End: %u.%u\n", static_cast<unsigned>(low >> 32),
             static_cast<unsigned>(low), static_cast<unsigned>(high >> 32), static_cast<unsigned>(high));
    return IM_NOT_FOUND;
  }
  *lowId = low;
  *highId = high;
  *beginDate = begin;
  *endDate = end;
  return 0;
}

// Does nothing without an anchor, so a second call has no effect. The anchor is withdrawn before
// its parts are freed, so later callers find none, and the latch and the mutexes go only after the
// lists.
void imTerm() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  // Expiration and the verification of its table use the anchor.
  imStopExpiration();
  imWaitVerifyExpTable(60000);
  pkSetAnchor(ANCHOR_INVENTORY, nullptr);
  while (a->fsDeletionList != nullptr) {
    // The successor is read before the entry is freed, because the entry cannot be read
    // afterwards.
    imFsPair* next = a->fsDeletionList->next;
    PK_FREE(a->fsDeletionList);
    a->fsDeletionList = next;
  }
  if (a->fsDefinedCache != nullptr) PK_FREE(a->fsDefinedCache);
  DestroyXLatch(&a->idLatch);
  pkDestroyMutex(&a->restMutex);
  pkDestroyMutex(&a->imMutex);
  PK_FREE(a);
}

// A null pointer or a missing anchor changes nothing and still gives 0. The new interval is stored
// before the expiration runs, and the mutex is free by then.
int imSetRestoreInterval(const int32_t* minutes) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr || minutes == nullptr) return 0;
  pkAcquireMutex(&a->imMutex);
  a->restoreInterval = *minutes;
  pkReleaseMutex(&a->imMutex);
  // The database server expires its own restores (in the storage agent the
  // rows are its).
  if (pkIsServerRole()) imExpireRestore();
  return 0;
}

int imSetExpInterval(const int32_t* hours) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr || hours == nullptr) return 0;
  pkAcquireMutex(&a->imMutex);
  int32_t old = a->expInterval;
  a->expInterval = *hours;
  // The thread is started only when the interval goes from 0 to a positive value and none is
  // running: 0 to 24 starts it, while 24 to 12 only stores the number. The old value has to be
  // read before it is overwritten.
  bool start = old == 0 && *hours > 0 && a->expRunning == 0;
  pkReleaseMutex(&a->imMutex);
  // The periodic expiration is the server role's.
  if (start && pkIsServerRole()) return imStartExpirationThread();
  return 0;
}

int imSetExpQuiet(const int32_t* flag) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr || flag == nullptr) return 0;
  pkAcquireMutex(&a->imMutex);
  a->expQuiet = *flag;
  pkReleaseMutex(&a->imMutex);
  return 0;
}

int imShowGlobalVars(OutputStream* stream) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return 0;
  // Flags are printed as words, with any value other than 0 as True.
  auto tf = [](uint32_t flag) { return flag ? "True" : "False"; };
  // Held through all the output, so the printed values belong to one moment; other users of the
  // anchor wait until the listing is written.
  pkAcquireMutex(&a->imMutex);
  char d1[32], t1[32], d2[32], t2[32];
  outPrintf(stream, "Inventory Global Variables:~");
  // Ids are printed as their upper and lower 32 bits: 0x0000000100000005 appears as 1 5.
  outPrintf(stream, "           Last Object Id : %u %u~", static_cast<unsigned>(a->lastObjId >> 32),
            static_cast<unsigned>(a->lastObjId));
  outPrintf(stream, "            HWM Object Id : %u %u~", static_cast<unsigned>(a->hwmObjId >> 32),
            static_cast<unsigned>(a->hwmObjId));
  outPrintf(stream, "HWM Compression Object Id : %u %u~", static_cast<unsigned>(a->hwmCompressionObjId >> 32),
            static_cast<unsigned>(a->hwmCompressionObjId));
  outPrintf(stream, "      Expiration Interval : %d Hours~", a->expInterval);
  outPrintf(stream, "       Sort Delete Active : %s~", tf(a->sortDeleteActive));
  outPrintf(stream, "       Expiration Running : %s~", tf(a->expRunning));
  outPrintf(stream, "  Compression State Known : %s~", tf(a->compressionKnown));
  outPrintf(stream, "   SET OBJECTR Begin Time : %s, %s~", FmtDate(a->objRangeBegin, d1), FmtTime(a->objRangeBegin, t1));
  outPrintf(stream, "     SET OBJECTR End Time : %s, %s~", FmtDate(a->objRangeEnd, d2), FmtTime(a->objRangeEnd, t2));
  outPrintf(stream, "  SET OBJECTR lower ObjId : %u.%u~", static_cast<unsigned>(a->objRangeLow >> 32),
            static_cast<unsigned>(a->objRangeLow));
  outPrintf(stream, "  SET OBJECTR upper ObjId : %u.%u~", static_cast<unsigned>(a->objRangeHigh >> 32),
            static_cast<unsigned>(a->objRangeHigh));
  pkReleaseMutex(&a->imMutex);
  return 0;
}
