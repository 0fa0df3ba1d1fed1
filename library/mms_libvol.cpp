// Library volumes: the inventory rows of "MMS.Lib.Inventory" and their
// operations, the mount count and swap priority with the choice of a volume
// to swap out and the ageing thread, UPDATE LIBVOLUME in two halves, the
// reservations of activeVolList, the tests whether a volume is used
// elsewhere in the server, the wait for a volume that an operator must check
// in, FILE volume names, and the volume ranges and lists of the check-in,
// check-out and label processes. See library/README.md, "Library volumes".
#include <strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr_road_calls.h"
#include "device/pvr.h"
#include "device/pvr_file.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "contract/sm_srvdef.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

// The table that all row helpers below work on; it is also the name put into messages 101, 104 and
// 105.
constexpr const char* kInventory = "MMS.Lib.Inventory";
// The two lock modes used here, passed to MmsStartInvAccess and MmsLockUniverse: 3 for reading and
// testing, 6 for changing a volume's row.
constexpr int kShared = 3;
constexpr int kExclusive = 6;
// 23 hours 59 minutes between two ageing passes.
constexpr int kAgeingSleepMs = 86340000;

// ---------------------------------------------------------------------------
// Inventory rows
// ---------------------------------------------------------------------------

std::string Text(const ColumnVector& c) {
  // For a string column `value` is the length of the bytes at `pointer`, which are therefore not
  // taken as zero terminated. NULL and an empty text both come back as an empty string; whoever
  // must tell them apart asks Present as well.
  return c.type == TB_COL_STRING && c.pointer != nullptr ? std::string(static_cast<const char*>(c.pointer), c.value)
                                                         : std::string();
}
bool Present(const ColumnVector& c) { return c.type != TB_COL_NULL; }
std::vector<unsigned char> Bytes(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  const auto* p = static_cast<const unsigned char*>(c.pointer);
  return std::vector<unsigned char>(p, p + c.value);
}

// One inventory row, copied out of the table's buffer.
struct InvRow {
  // Each has... flag keeps a NULL column apart from a stored zero or empty value. The changes
  // below delete a row and insert it again, so without the flags a NULL column would come back as
  // 0 or as an empty text.
  std::string library, volume;
  int status = 0;
  bool hasUse = false;
  int use = 0;
  bool hasData = false;
  std::vector<unsigned char> data;
  bool hasMounts = false;
  int mounts = 0;
  bool hasSwap = false;
  int swap = 0;
  bool hasData2 = false;
  std::vector<unsigned char> data2;
  bool hasOwner = false;
  std::string owner;
};

// The column order is fixed here and must agree with ToColumns: library, volume, status, use,
// data, mounts, swap, data2, owner. Integer columns that are NULL read as 0, which lets
// MmsIncrMountCount add to them without a test.
void FromColumns(const ColumnVector* row, InvRow* r) {
  r->library = Text(row[0]);
  r->volume = Text(row[1]);
  r->status = tbIntColumn(row[2], 0);
  r->hasUse = Present(row[3]);
  r->use = tbIntColumn(row[3], 0);
  r->hasData = Present(row[4]);
  r->data = Bytes(row[4]);
  r->hasMounts = Present(row[5]);
  r->mounts = tbIntColumn(row[5], 0);
  r->hasSwap = Present(row[6]);
  r->swap = tbIntColumn(row[6], 0);
  r->hasData2 = Present(row[7]);
  r->data2 = Bytes(row[7]);
  // An owner of length zero counts as no owner, so it is not written back as an empty text when
  // the row is inserted again.
  r->hasOwner = Present(row[8]) && row[8].value > 0;
  r->owner = Text(row[8]);
}

// The columns of `r` (texts referenced, not copied: `r` must outlive them).
void ToColumns(const InvRow& r, ColumnVector* row) {
  // Columns whose flag is false keep this default value, whatever their field holds. A caller that
  // clears a column has to clear the flag; emptying the field alone is not enough.
  for (int i = 0; i < MMS_INV_COLUMNS; ++i) row[i] = ColumnVector{};
  row[0] = tbBytesColumn(r.library.data(), r.library.size());
  row[1] = tbBytesColumn(r.volume.data(), r.volume.size());
  row[2] = tbInt32Column(r.status);
  if (r.hasUse) row[3] = tbInt32Column(r.use);
  if (r.hasData) row[4] = tbBytesColumn(r.data.data(), r.data.size());
  if (r.hasMounts) row[5] = tbInt32Column(r.mounts);
  if (r.hasSwap) row[6] = tbInt32Column(r.swap);
  if (r.hasData2) row[7] = tbBytesColumn(r.data2.data(), r.data2.size());
  if (r.hasOwner) row[8] = tbBytesColumn(r.owner.data(), r.owner.size());
}

// Fills the two key columns and resets the rest. The strings are referenced, not copied, so they
// must live until the table call is done.
void KeyColumns(const std::string& library, const std::string& volume, ColumnVector* row) {
  for (int i = 0; i < MMS_INV_COLUMNS; ++i) row[i] = ColumnVector{};
  row[0] = tbBytesColumn(library.data(), library.size());
  row[1] = tbBytesColumn(volume.data(), volume.size());
}

// The row of (library, volume): the table's code (0, 2 none, other).
int FetchRow(TableHandle* h, const std::string& library, const std::string& volume, InvRow* out) {
  ColumnVector row[MMS_INV_COLUMNS];
  KeyColumns(library, volume, row);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  // The copy has to be made here, because the columns may point into `buffer`, which ends with
  // this function.
  if (rc == 0 && out != nullptr) FromColumns(row, out);
  return rc;
}

// Deletes the row and gives its contents back: the table's code.
int DeleteRow(TableHandle* h, const std::string& library, const std::string& volume, InvRow* out) {
  ColumnVector row[MMS_INV_COLUMNS];
  KeyColumns(library, volume, row);
  char buffer[TB_ROW_BUFFER_SIZE];
  // The delete also hands back the old columns, so a change needs no separate fetch: take the row
  // out, alter the copy, insert it.
  int rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc == 0 && out != nullptr) FromColumns(row, out);
  return rc;
}

int InsertRow(TableHandle* h, const InvRow& r) {
  ColumnVector row[MMS_INV_COLUMNS];
  ToColumns(r, row);
  return tbInsert(h, row);
}

// The code of a failed delete (message 104 unless `quiet` spares it for
// results other than 4 and 5).
int DeleteFailure(int rc, bool quiet = false) {
  // With `quiet`, a missing row (code 2) gives no message but still answers MMS_RC_INTERNAL. A
  // full database or a full log is reported in either case and keeps its own return code.
  if (rc == TB_DB_FULL || rc == TB_LOG_FULL || !quiet) outMsgf(104, __FILE__, __LINE__, rc, kInventory);
  if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
  if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
  return MMS_RC_INTERNAL;
}

// Ends a transaction of this file: committed when `rc` is 0 (a failed
// commit gives 132), aborted otherwise.
int Finish(tmTxnDesc* t, int rc) {
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  // A failed tmEnd is not followed by an abort. The transaction must not be used after this call,
  // whatever the answer.
  return tmEnd(t) == 0 ? 0 : MMS_RC_INTERNAL;
}

// Exclusive access to the inventory for a change of the volume's row: 0
// with *t and *h; MMS_RC_INTERNAL for a name not given; else the start's
// code.
int BeginChange(const char* library, const char* volume, tmTxnDesc** t, TableHandle** h) {
  // The names are checked before anything is started, so this failure leaves no transaction to
  // end.
  if (library == nullptr || volume == nullptr) return MMS_RC_INTERNAL;
  return MmsStartInvAccess(kExclusive, t, h);
}

// The volume's row taken out in the change's transaction (its columns into
// *r when given): 0; else the transaction aborted and the delete's code.
int TakeRow(tmTxnDesc* t, TableHandle* h, const char* library, const char* volume, InvRow* r) {
  // A code other than 0 means that the transaction is already gone: the caller only translates the
  // code and returns, without a second abort.
  int rc = DeleteRow(h, library, volume, r);
  if (rc != 0) tmAbort(t);
  return rc;
}

// The row put (back) in and the change committed: 0 or Finish's answer;
// after a failed insert `report` is given its code, the transaction is
// aborted and MMS_RC_INTERNAL answered.
int PutRow(tmTxnDesc* t, TableHandle* h, const InvRow& r, const std::function<void(int rc)>& report) {
  // Ends the transaction on every path, so it has to be the last step of a change. `report` runs
  // before the abort and gets the table's own code, which the caller no longer sees in the
  // MMS_RC_INTERNAL answered.
  int rc = InsertRow(h, r);
  if (rc != 0) {
    report(rc);
    tmAbort(t);
    return MMS_RC_INTERNAL;
  }
  return Finish(t, 0);
}

// Every row of the library, in key order: 0, or 132 after message 105.
int ScanLibrary(TableHandle* h, const std::string& library, std::vector<InvRow>* rows) {
  // Rows are copied, since the columns handed to the visitor are valid only until the next fetch.
  // The scan is finished before anyone works on the rows, so AgeSwapPriorities can update through
  // the same handle without moving a running scan.
  return mm::EachInvRow(h, library, [rows](const ColumnVector* row) {
    InvRow r;
    FromColumns(row, &r);
    rows->push_back(std::move(r));
    return true;
  });
}

// Every row of the library read under shared access: 0 with the
// transaction and table still open; else the failure, nothing left open.
int ReadLibrary(const char* library, tmTxnDesc** t, TableHandle** h, std::vector<InvRow>* rows) {
  // On success the caller owns the open transaction and must end it, as MmsFindSwapVolume does
  // with tmEnd and AgeSwapPriorities with Finish.
  int rc = MmsStartInvAccess(kShared, t, h);
  if (rc != 0) return rc;
  rc = ScanLibrary(*h, library, rows);
  if (rc != 0) tmAbort(*t);
  return rc;
}

// Makes a null name usable: a std::string built from a null pointer is undefined, and so is %s
// with one.
std::string Name(const char* text) { return text != nullptr ? text : ""; }

std::string OwnName() {
  char own[65] = "";
  admup::admGetServerName(own);
  return own;
}

// Server names are compared without regard to case. The own name is asked for at each call, not
// kept.
bool IsOwnServer(const std::string& name) { return strcasecmp(name.c_str(), OwnName().c_str()) == 0; }

// ---------------------------------------------------------------------------
// Reservations
// ---------------------------------------------------------------------------

struct Reservation {
  // A node of the doubly linked list whose ends are activeVolList.head and activeVolList.tail; the
  // MMS mutex guards the links. Of the activity codes, 0 and 1 count as check-in or check-out, 2
  // is set by MmsUpdateLibVolume, and ActivityName gives texts for 0, 3 and 4.
  Reservation* prev;
  Reservation* next;
  char lib[31];
  char vol[MMS_VOLNAME_SIZE];
  int32_t activity;
};

// The first reservation of (library, volume); the mutex is held.
Reservation* FindReservation(MmsGlobals* g, const char* library, const char* volume) {
  // Both names must match exactly, case included. The pointer returned is good only while the
  // mutex stays held, because MmsReleaseLibVolume frees the node.
  for (auto* r = static_cast<Reservation*>(g->activeVolList.head); r != nullptr; r = r->next) {
    if (std::strcmp(r->lib, library) == 0 && std::strcmp(r->vol, volume) == 0) return r;
  }
  return nullptr;
}

const char* ActivityName(int activity) {
  switch (activity) {
    case 0: return "CHECKIN LIBVOLUME";
    case 3: return "LABEL LIBVOLUME";
    case 4: return "MOUNT REQUEST";
    default: return "";
  }
}

// ---------------------------------------------------------------------------
// UPDATE LIBVOLUME
// ---------------------------------------------------------------------------

// The record of an UPDATE LIBVOLUME action, until the transaction ends.
struct UpdateLibVolRecord {
  // Allocated by MmsUpdateLibVolume, hung on action->data[0], and freed by MmsEndUpdateLibVolume.
  // The bare `library` pointer stays usable in between because the record stands for one count in
  // the descriptor's referenceCount.
  MmsLibDesc* library;
  int32_t oldStatus;
  int32_t newStatus;
  int32_t release;       // 1: the reservation is released at the end
  int32_t endRequested;  // the library type's End call is made
  char volume[MMS_VOLNAME_SIZE];
};

}  // namespace

// ---------------------------------------------------------------------------
// Inventory entries
// ---------------------------------------------------------------------------

int mm::InvLibraryBounds(TableHandle* h, const std::string& library) {
  ColumnVector low[MMS_INV_COLUMNS] = {};
  ColumnVector high[MMS_INV_COLUMNS] = {};
  // Both bounds hold the same library in the first key column and leave the volume open, so the
  // range takes in all volumes of that library.
  low[0] = tbBytesColumn(library.data(), library.size());
  high[0] = low[0];
  if (tbSearchBounds(h, low, 1, 0, high, 1, 0) == 0) return 0;
  outMsgf(105, __FILE__, __LINE__, kInventory);
  return MMS_RC_INTERNAL;
}

int mm::EachInvRow(TableHandle* h, const std::string& library,
                   const std::function<bool(const ColumnVector* row)>& visit) {
  // A visitor that answers false ends the scan early, and that still counts as success. The row it
  // is given lies in `buffer`, which the next turn overwrites, so whatever it wants to keep must
  // be copied.
  if (int rc = InvLibraryBounds(h, library); rc != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kInventory);
      return MMS_RC_INTERNAL;
    }
    // The name is compared once more, byte for byte, so the visitor never sees a row of another
    // library.
    if (Text(row[0]) != library) continue;
    if (!visit(row)) return 0;
  }
}

int MmsCreateInvEntry(const char* library, const char* volume, int status, const void* data, int dataLength,
                      const void* data2, int data2Length, const char* owner) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginChange(library, volume, &t, &h);
  if (rc != 0) return rc;
  InvRow r;
  r.library = library;
  r.volume = volume;
  r.status = status;
  // A new row stores real zeros for use, mount count and swap priority, not NULL. It therefore
  // starts with the lowest priority that counting and ageing produce and is an early choice for
  // MmsFindSwapVolume.
  r.hasUse = r.hasMounts = r.hasSwap = true;
  if (data != nullptr && dataLength > 0) {
    r.hasData = true;
    r.data.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + dataLength);
  }
  if (data2 != nullptr && data2Length > 0) {
    r.hasData2 = true;
    r.data2.assign(static_cast<const unsigned char*>(data2),
                   static_cast<const unsigned char*>(data2) + data2Length);
  }
  if (owner != nullptr && owner[0] != '\0') {
    r.hasOwner = true;
    r.owner = owner;
  }
  rc = InsertRow(h, r);
  // A volume that already has a row gets its own code and no diagnostic, since this is an answer
  // for the caller and not a failure of the table.
  if (rc == TB_DUPLICATE) {
    tmAbort(t);
    return 178;
  }
  if (rc != 0) {
    OUT_DIAG("Unable to insert inventory row for volume %s in library %s; rc=%d.~", volume, library, rc);
    tmAbort(t);
    return MMS_RC_INTERNAL;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Unable to insert inventory row for volume %s in library %s; rc=%d.~", volume, library, rc);
    return MMS_RC_INTERNAL;
  }
  TRACE(TR_MMSLIB, "Inventory row of volume %s in library %s created (status %d).\n", volume, library, status);
  return 0;
}

int MmsUpdateInvEntry(const char* library, const char* volume, int status, int use, const void* data,
                      int dataLength, int quiet) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginChange(library, volume, &t, &h);
  if (rc != 0) return rc;
  InvRow r;
  // The old row is taken out and put back in one transaction under exclusive access, so an abort
  // restores it. Mount count, swap priority and data2 are carried over from the old row because
  // nothing below touches them.
  if ((rc = TakeRow(t, h, library, volume, &r)) != 0) return DeleteFailure(rc, quiet != 0);
  r.status = status;
  r.hasUse = true;
  r.use = use;
  // A null `data` keeps the stored bytes. A non-null pointer with length 0 or less removes them,
  // leaving the column without a value.
  if (data != nullptr) {
    r.hasData = dataLength > 0;
    r.data.assign(static_cast<const unsigned char*>(data),
                  static_cast<const unsigned char*>(data) + (dataLength > 0 ? dataLength : 0));
  }
  // A scratch volume belongs to nobody, so status 0 drops the owner. Other statuses keep the one
  // stored; this function cannot set an owner.
  if (status == 0) {
    r.hasOwner = false;
    r.owner.clear();
  }
  return PutRow(t, h, r, [&](int failed) {
    OUT_DIAG("Unable to insert inventory row for volume %s in library %s; rc=%d.~", volume, library, failed);
  });
}

int MmsDeleteInvEntry(const char* library, const char* volume) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginChange(library, volume, &t, &h);
  if (rc != 0) return rc;
  // A missing row is reported as well: message 104 and MMS_RC_INTERNAL, since `quiet` is not asked
  // for.
  if ((rc = TakeRow(t, h, library, volume, nullptr)) != 0) return DeleteFailure(rc);
  return Finish(t, 0);
}

int MmsTestLibVolume(tmTxnDesc* t, const char* library, const char* volume, int* exists, int* status, int* use) {
  // Works inside the caller's transaction and neither commits nor aborts it. *exists is cleared
  // first, so it is 0 on every failure too; the return code has to be tested before it is
  // believed.
  if (exists != nullptr) *exists = 0;
  if (library == nullptr || volume == nullptr) return MMS_RC_INTERNAL;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kInventory, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    return MMS_RC_INTERNAL;
  }
  InvRow r;
  rc = FetchRow(h, library, volume, &r);
  // No row is a good answer: 0 with *exists still 0. *status and *use are then left as they were,
  // so the caller must preset them or look at *exists first.
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) return MMS_RC_INTERNAL;
  if (exists != nullptr) *exists = 1;
  if (status != nullptr) *status = r.status;
  if (use != nullptr) *use = r.use;
  return 0;
}

int MmsIncrMountCount(const char* library, const char* volume) {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginChange(library, volume, &t, &h);
  if (rc != 0) return rc;
  InvRow r;
  // Only the missing row has a code of its own, 179; other failures of the delete become
  // MMS_RC_INTERNAL without a message.
  if ((rc = TakeRow(t, h, library, volume, &r)) != 0) return rc == TB_NOT_FOUND ? 179 : MMS_RC_INTERNAL;
  r.hasMounts = r.hasSwap = true;
  // Each mount is worth 10 points of swap priority, which AgeSwapPriorities wears down again. A
  // row with 4 mounts and priority 16 becomes 5 and 26.
  r.mounts += 1;
  r.swap += 10;
  return PutRow(t, h, r, [&](int) { OUT_DIAG("Unable to update mount count; vol=%s, lib=%s.~", volume, library); });
}

int MmsFindSwapVolume(const char* library, char* volume) {
  // Cleared before anything can fail, so an empty name means that no volume was chosen. The
  // function returns 0 in that case too, if the library could be read.
  if (volume != nullptr) volume[0] = '\0';
  if (library == nullptr || volume == nullptr) return MMS_RC_INTERNAL;
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<InvRow> rows;
  int rc = ReadLibrary(library, &t, &h, &rows);
  if (rc != 0) return rc;
  const InvRow* chosen = nullptr;
  for (const InvRow& r : rows) {
    // A scratch volume wins at once, whatever its priority and whatever was chosen before it; the
    // rows come in key order, so it is the first one by name.
    if (r.status == 0) {
      chosen = &r;
      break;
    }
    // Volumes of status 2 are never offered, even when nothing else is left.
    if (r.status == 2) continue;
    // The strict comparison keeps the earlier row on a tie. With priorities 30, 8 and 8 and no
    // scratch volume, the second row is chosen.
    if (chosen == nullptr || r.swap < chosen->swap) chosen = &r;
  }
  if (chosen != nullptr) std::snprintf(volume, MMS_VOLNAME_SIZE, "%s", chosen->volume.c_str());
  tmEnd(t);
  TRACE(TR_MMSLIB, "Swap volume of library %s: %s.\n", library, volume[0] != '\0' ? volume : "(none)");
  return 0;
}

int AgeSwapPriorities(const char* library) {
  if (library == nullptr) return MMS_RC_INTERNAL;
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  std::vector<InvRow> rows;
  int rc = ReadLibrary(library, &t, &h, &rows);
  if (rc != 0) return rc;
  // All rows of the library are changed in one transaction: if one update fails, the abort takes
  // back the earlier ones, so a library is never left partly aged.
  for (const InvRow& r : rows) {
    ColumnVector row[MMS_INV_COLUMNS];
    KeyColumns(r.library, r.volume, row);
    // Takes off a fifth and rounds down, so a volume that is not mounted again reaches 0 in the
    // end: 26, 20, 16, 12, 9, 7, 5, 4, 3, 2, 1, 0. The product is formed in 64 bits because eight
    // times a large priority would not fit into 32.
    row[6] = tbInt32Column(static_cast<int32_t>(static_cast<int64_t>(r.swap) * 8 / 10));
    if (tbUpdate(h, row, 6) != 0) {
      OUT_DIAG("Unable to update swap priority; vol=%s, lib=%s.~", r.volume.c_str(), library);
      tmAbort(t);
      return MMS_RC_INTERNAL;
    }
  }
  return Finish(t, 0);
}

int MmsAgeSwapPriorityThread(void*) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return 0;
  for (;;) {
    // The wait comes first, so no ageing is done at start-up but only after the first full
    // interval.
    pkDelayThread(kAgeingSleepMs);
    MmsLockMutex();
    for (MmsLibDesc* lib = g->libHead; lib != nullptr;) {
      // The mutex is given up during the table work. The reference count marks the descriptor as
      // in use meanwhile, and the name is copied while the mutex is still held.
      lib->referenceCount += 1;
      const std::string name = lib->name;
      MmsUnlockMutex();
      int rc = AgeSwapPriorities(name.c_str());
      MmsLockMutex();
      // Read after the mutex is held again and before the reference is given up: the list may have
      // changed during the table work, and the descriptor is no longer held once its count is
      // dropped.
      MmsLibDesc* next = lib->next;
      if (lib->referenceCount > 0) lib->referenceCount -= 1;
      if (rc != 0) {
        TRACE(TR_MMSLIB, "Ageing of the swap priorities of library %s failed (%d).\n", name.c_str(), rc);
        // The libraries after the failing one are left out of this pass. The mutex is held here as
        // at the normal end of the loop, so the unlock below fits both ways; the next pass begins
        // at the head of the list again.
        break;
      }
      lib = next;
    }
    MmsUnlockMutex();
  }
}

// ---------------------------------------------------------------------------
// Reservations
// ---------------------------------------------------------------------------

int MmsReserveLibVolume(const char* library, const char* volume, int activity) {
  if (library == nullptr || volume == nullptr) return MMS_RC_INTERNAL;
  MmsGlobals* g = MmsGetGlobals();
  // Without media management no activity can hold a library volume.
  if (g == nullptr) return 0;
  MmsLockMutex();
  // Search and append happen under one hold of the mutex. If it were given up in between, two
  // activities could both find the volume free and both reserve it.
  Reservation* found = FindReservation(g, library, volume);
  if (found != nullptr) {
    const int held = found->activity;
    MmsUnlockMutex();
    // The code tells who is in the way: 198 for a check-in or check-out (activities 0 and 1), 180
    // for the others. MmsReservedVolume picks its message by it.
    return held == 0 || held == 1 ? 198 : 180;
  }
  auto* r = static_cast<Reservation*>(PK_ALLOC(sizeof(Reservation)));
  if (r == nullptr) {
    MmsUnlockMutex();
    outMsgf(132, __FILE__, __LINE__, "activeVolList", static_cast<int>(sizeof(Reservation)));
    return MMS_RC_NO_MEMORY;
  }
  std::memset(r, 0, sizeof *r);
  std::snprintf(r->lib, sizeof r->lib, "%s", library);
  std::snprintf(r->vol, sizeof r->vol, "%s", volume);
  r->activity = activity;
  // Appended at the tail; in an empty list the new node becomes the head as well.
  r->prev = static_cast<Reservation*>(g->activeVolList.tail);
  if (r->prev != nullptr) r->prev->next = r;
  else g->activeVolList.head = r;
  g->activeVolList.tail = r;
  MmsUnlockMutex();
  TRACE(TR_MMSLIB, "Volume %s in library %s reserved for activity %d.\n", volume, library, activity);
  return 0;
}

void MmsReleaseLibVolume(const char* library, const char* volume) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || library == nullptr || volume == nullptr) return;
  MmsLockMutex();
  Reservation* r = FindReservation(g, library, volume);
  if (r == nullptr) {
    MmsUnlockMutex();
    // Releasing something that is not reserved changes nothing and leaves only a diagnostic, since
    // there is no return code to carry it.
    OUT_DIAG("Entry not found in activity list; lib=%s, vol=%s.~", library, volume);
    return;
  }
  // A node without a neighbour on one side is an end of the list, so the head or the tail is moved
  // in place of the neighbour's link. Once both sides are done no other thread can reach the node,
  // and it can be freed without the mutex.
  if (r->prev != nullptr) r->prev->next = r->next;
  else g->activeVolList.head = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  else g->activeVolList.tail = r->prev;
  MmsUnlockMutex();
  PK_FREE(r);
}

namespace mm {

void MmsListReservations(const std::function<void(const char* library, const char* volume, int activity)>& visit) {
  // Takes no lock of its own, so the list must be held still by the caller. `visit` must not
  // release the reservation it is shown, because the link to the next node is read after it
  // returns.
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return;
  for (auto* r = static_cast<Reservation*>(g->activeVolList.head); r != nullptr; r = r->next)
    visit(r->lib, r->vol, static_cast<int>(r->activity));
}

}  // namespace mm

int MmsReservedVolume(const char* volume, const char* library, int activity) {
  const char* name = ActivityName(activity);
  // The answer is turned round compared with MmsReserveLibVolume: 1 means reserved, 0 refused with
  // a message already issued. The parameters are also in another order here, the volume before the
  // library.
  int rc = MmsReserveLibVolume(library, volume, activity);
  if (rc == 0) return 1;
  if (rc == 180) outMsgf(8442, name, volume, library);
  else if (rc == 198) outMsgf(8833, name, volume, library);
  else outMsgf(2026, name);
  return 0;
}

int MmsVolumeIsReserved(const char* library, const char* volume) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || library == nullptr || volume == nullptr) return 0;
  MmsLockMutex();
  // The answer may be out of date as soon as the mutex is released. To claim a volume call
  // MmsReserveLibVolume, which tests and reserves in one step.
  const int held = FindReservation(g, library, volume) != nullptr ? 1 : 0;
  MmsUnlockMutex();
  return held;
}

int MmsIsReservedCheckInOut(const char* library, const char* volume) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || library == nullptr || volume == nullptr) return 0;
  MmsLockMutex();
  Reservation* r = FindReservation(g, library, volume);
  const int held = r != nullptr && (r->activity == 0 || r->activity == 1) ? 1 : 0;
  MmsUnlockMutex();
  return held;
}

// ---------------------------------------------------------------------------
// Whether a volume is used elsewhere in the server
// ---------------------------------------------------------------------------

int UsedElsewhere(tmTxnDesc* t, const char* volume, const char* library, bool* used) {
  int inPool = 0, inHistory = 0;
  // Both tests run in the caller's transaction. *used is written only when both succeeded, so it
  // must not be read after a failure.
  int rc = TestStgVolume(t, volume, &inPool);
  if (rc != 0) {
    OUT_DIAG("Could not determine if volume %s in library %s is defined to a storage pool.~", volume, library);
    return rc;
  }
  rc = PvrRoadIsVolumeUsed(t, volume, &inHistory);
  if (rc != 0) {
    OUT_DIAG("Could not determine if volume %s in library %s is defined in volume history file.~", volume, library);
    return rc;
  }
  *used = inPool != 0 || inHistory != 0;
  return 0;
}

int TestStgVolume(tmTxnDesc* t, const char* volume, int* exists) {
  if (exists != nullptr) *exists = 0;
  if (volume == nullptr) return MMS_RC_INTERNAL;
  int32_t id = 0;
  int rc = ssGetVolId(t, volume, &id);
  if (rc == 0) {
    if (exists != nullptr) *exists = 1;
    return 0;
  }
  // Not being found is the ordinary negative answer, not an error. A refused lock keeps a code of
  // its own, apart from the other failures, which all become MMS_RC_INTERNAL.
  if (rc == SS_VOL_NOT_FOUND) return 0;
  if (rc == SS_LOCK_REFUSED) return MMS_RC_NO_UNIVERSE;
  return MMS_RC_INTERNAL;
}

namespace {

// One test in a transaction of its own under the shared universe lock.
int OwnTransactionTest(const char* volume, int* yes, bool pool) {
  if (yes != nullptr) *yes = 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return MMS_RC_INTERNAL;
  if (MmsLockUniverse(t, kShared) != 0) {
    tmAbort(t);
    // A universe lock that is not granted gives -1 here, not MMS_RC_NO_UNIVERSE as in
    // MmsLibVolumeExists. As with other failures *yes stays 0, so a caller must test the code
    // before the flag.
    return -1;
  }
  int found = 0;
  int rc = pool ? TestStgVolume(t, volume, &found) : PvrRoadIsVolumeUsed(t, volume, &found);
  if (rc != 0) {
    if (pool) OUT_DIAG("Test storage volume failed - rc = %d.~", rc);
    else OUT_DIAG("Test library volume failed - rc = %d.~", rc);
    tmAbort(t);
    return rc;
  }
  tmEnd(t);
  if (yes != nullptr) *yes = found != 0 ? 1 : 0;
  return 0;
}

}  // namespace

int MmsStgVolumeExists(const char* volume, int* yes) { return OwnTransactionTest(volume, yes, true); }

int MmsVolumeHistoryExists(const char* volume, int* yes) { return OwnTransactionTest(volume, yes, false); }

int MmsLibVolumeExists(const char* volume, const char* library, const char* command) {
  int exists = 0;
  // Preset to a failure, so a null name or a transaction that does not start takes the same path
  // as a failed test.
  int rc = MMS_RC_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (volume != nullptr && library != nullptr && tmBegin(&t) == 0) {
    rc = MmsLockUniverse(t, kShared) != 0 ? MMS_RC_NO_UNIVERSE
                                           : MmsTestLibVolume(t, library, volume, &exists, nullptr, nullptr);
    if (rc == 0) tmEnd(t);
    else tmAbort(t);
  }
  if (rc != 0) {
    OUT_DIAG("Could not determine if volume %s already exists in library %s. Continuing with next volume.~",
             Name(volume).c_str(), Name(library).c_str());
    // A failed test answers 1 just like an existing volume. Only 0 lets the caller go on with the
    // volume, and that needs proof that it has no row.
    return 1;
  }
  if (exists == 0) return 0;
  outMountMsgf(8432, Name(command).c_str(), volume, library);
  return 1;
}

int MmsSkipVolume(const char* volume, const char* library, int mode) {
  int inPool = 0, inHistory = 0;
  // Here too 1 stands for both "used" and "not known", so doubt leads to the volume being skipped.
  // The two tests run in separate transactions, and the second is made even if the first has
  // already found the volume.
  if (MmsStgVolumeExists(volume, &inPool) != 0) {
    OUT_DIAG("Could not determine if volume %s in library %s is defined to a storage pool.~", Name(volume).c_str(),
             Name(library).c_str());
    return 1;
  }
  if (MmsVolumeHistoryExists(volume, &inHistory) != 0) {
    OUT_DIAG("Could not determine if volume %s in library %s is defined in volume history file.~",
             Name(volume).c_str(), Name(library).c_str());
    return 1;
  }
  if (inPool == 0 && inHistory == 0) return 0;
  // Modes other than 0 and 3 skip the volume without a message.
  if (mode == 0) outMountMsgf(8443, "CHECKIN LIBVOLUME", volume, library);
  else if (mode == 3) outMountMsgf(8816, "LABEL LIBVOLUME", volume, library);
  return 1;
}

int validateOwner(const char* server) {
  // No owner given is valid and needs no look-up.
  if (server == nullptr || server[0] == '\0') return 0;
  int32_t id = 0;
  int rc = admOpenServer(server, &id, nullptr, nullptr, nullptr);
  if (rc == 0) {
    // The server is opened only to prove that it is known, so it is closed again at once.
    admCloseServer(server);
    return 0;
  }
  switch (rc) {
    case 11:
      outMsgf(130);
      return MMS_RC_LOG_FULL;
    case 12:
      outMsgf(131);
      return MMS_RC_DB_FULL;
    case 13:
      OUT_DIAG("Out of Memory!~");
      return MMS_RC_NO_MEMORY;
    default:
      return 231;
  }
}

// ---------------------------------------------------------------------------
// FILE volume names
// ---------------------------------------------------------------------------

char* MmsResolveFileName(tmTxnDesc* t, const char* library, const char* volume, char* out) {
  // A null answer covers both "not a FILE library" and every failure, and `out` is then untouched.
  // MmsUpdateLibVolume goes on with the name it was given in that case.
  if (library == nullptr || volume == nullptr || volume[0] == '\0' || out == nullptr) return nullptr;
  int exists = 0, libType = -1;
  if (MmsTestLib(t, library, &exists, &libType) != 0 || exists == 0 || libType != MMS_LIBTYPE_FILE) return nullptr;
  // The device class is looked up under the library's own name.
  pvrClassDesc* cls = PvrFindDevClassP(library);
  if (cls == nullptr) {
    OUT_DIAG("No device class found for library %s.~", library);
    return nullptr;
  }
  char full[MMS_VOLNAME_SIZE] = {};
  const int resolved = FileResolveVolName(cls, volume, full, sizeof full);
  // Released before the result is looked at, so the class is given back on both outcomes.
  PvrReleaseDevClassP(cls, "MmsResolveFileName");
  if (resolved == 0) return nullptr;
  std::snprintf(out, MMS_VOLNAME_SIZE, "%s", full);
  return out;
}

// ---------------------------------------------------------------------------
// UPDATE LIBVOLUME
// ---------------------------------------------------------------------------

int MmsUpdateLibVolume(tmTxnDesc* t, const char* library, const char* volume, int newStatus, int cleanings,
                       const char* owner, int* libType) {
  if (libType != nullptr) *libType = -1;
  if (t == nullptr || library == nullptr || volume == nullptr) return MMS_RC_INTERNAL;
  const std::string givenOwner = Name(owner);

  // 1. The volume must not be in use elsewhere to become scratch.
  bool used = false;
  int rc = UsedElsewhere(t, volume, library, &used);
  if (rc != 0) return rc;
  // Only the change to scratch is refused with 181. The tests above are made for other statuses
  // too, so their failure ends any update.
  if (newStatus == 0 && used) return 181;

  // 2. The universe lock, the FILE name, the library's row.
  if (MmsLockUniverse(t, kExclusive) != 0) return MMS_RC_NO_UNIVERSE;
  char resolved[MMS_VOLNAME_SIZE] = {};
  const std::string name = MmsResolveFileName(t, library, volume, resolved) != nullptr ? resolved : volume;
  int exists = 0, type = -1;
  rc = MmsTestLib(t, library, &exists, &type);
  if (rc != 0) return rc;
  if (exists == 0) return MMS_RC_NO_LIBRARY;
  if (libType != nullptr) *libType = type;

  // 3. The volume must be in the inventory.
  int oldStatus = 0;
  rc = MmsTestLibVolume(t, library, name.c_str(), &exists, &oldStatus, nullptr);
  if (rc != 0) {
    OUT_DIAG("Could not determine if volume %s already exists in library %s.~", name.c_str(), library);
    return rc;
  }
  if (exists == 0) return 179;

  // 4. Status rules.
  if (type == MMS_LIBTYPE_SCSI && newStatus == 2) {
    if (oldStatus != 2) return MMS_RC_NOT_SUPPORTED;
  } else if (oldStatus == 2 || newStatus == 2) {
    return MMS_RC_NOT_SUPPORTED;
  }
  if (newStatus == 0 && !givenOwner.empty()) return MMS_RC_NOT_SUPPORTED;

  // 5. The owner must be a known server.
  if (!givenOwner.empty() && !IsOwnServer(givenOwner)) {
    rc = validateOwner(givenOwner.c_str());
    if (rc != 0) return rc;
  }

  // 6. The reservation, until the transaction ends.
  rc = MmsReserveLibVolume(library, name.c_str(), 2);
  if (rc != 0) return rc;

  // 7. The transaction's action.
  mmsTxnDesc* desc = MmsParticipate(t);
  if (desc == nullptr) {
    MmsReleaseLibVolume(library, name.c_str());
    OUT_DIAG("MMS unable to participate in transaction.~");
    return MMS_RC_INTERNAL;
  }
  mmsAction* action = MmsAllocAction(desc, MMS_ACTION_UPDATE_LIBVOLUME);
  if (action == nullptr) {
    MmsReleaseLibVolume(library, name.c_str());
    return MMS_RC_NO_MEMORY;
  }
  auto* record = static_cast<UpdateLibVolRecord*>(PK_ALLOC(sizeof(UpdateLibVolRecord)));
  if (record == nullptr) {
    MmsReleaseLibVolume(library, name.c_str());
    outMsgf(132, __FILE__, __LINE__, "UpdateLibVolRecord", static_cast<int>(sizeof(UpdateLibVolRecord)));
    return MMS_RC_NO_MEMORY;
  }
  std::memset(record, 0, sizeof *record);

  // 8. The library's descriptor holds a reference until the end.
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib == nullptr || lib->changeState == MMS_LIB_BEING_DELETED) {
    MmsUnlockMutex();
    PK_FREE(record);
    MmsReleaseLibVolume(library, name.c_str());
    return lib == nullptr ? MMS_RC_NO_LIBRARY : MMS_RC_LIB_DELETING;
  }
  lib->referenceCount += 1;
  record->library = lib;
  record->oldStatus = oldStatus;
  record->newStatus = newStatus;
  record->release = 1;
  record->endRequested = 1;
  std::snprintf(record->volume, sizeof record->volume, "%s", name.c_str());
  // Hands the record over: reservation, reference and memory are now given back by
  // MmsEndUpdateLibVolume. The failures below therefore release nothing and only mark the
  // transaction as failed.
  action->data[0] = record;
  MmsUnlockMutex();

  // 9. The row again with the new values.
  TableHandle* h = nullptr;
  rc = tbOpen(t, kInventory, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    desc->failed = 1;
    return MMS_RC_INTERNAL;
  }
  InvRow r;
  rc = DeleteRow(h, library, name, &r);
  if (rc != 0) {
    desc->failed = 1;
    // A full log returns its own code without message 104; other failures of the delete are
    // reported.
    if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kInventory);
    return MMS_RC_INTERNAL;
  }
  r.status = newStatus;
  r.hasUse = true;
  r.use = 0;
  // The cleanings left are kept in bytes 4 to 7 of data2, in the machine's byte order; the bytes
  // around them stay. Rows with shorter data2 have no room for the number and are left alone. It
  // is copied with memcpy because the bytes need not be aligned for an integer.
  if (r.hasData2 && r.data2.size() >= 8) {
    const int32_t left = cleanings;
    std::memcpy(r.data2.data() + 4, &left, sizeof left);
  }
  // No owner given keeps the stored one, another server's name replaces it, and the own server's
  // name removes it. Status 0 then removes it in any case.
  if (!givenOwner.empty()) {
    r.hasOwner = !IsOwnServer(givenOwner);
    r.owner = r.hasOwner ? givenOwner : std::string();
  }
  if (newStatus == 0) {
    r.hasOwner = false;
    r.owner.clear();
  }
  rc = InsertRow(h, r);
  if (rc != 0) {
    OUT_DIAG("Unable to insert inventory row for volume %s in library %s; rc=%d.~", name.c_str(), library, rc);
    desc->failed = 1;
    return MMS_RC_INTERNAL;
  }
  return 0;
}

void MmsEndUpdateLibVolume(mmsAction* action, int abort) {
  if (action == nullptr) return;
  auto* record = static_cast<UpdateLibVolRecord*>(action->data[0]);
  // Cleared first, so a second call for the same action finds no record and does nothing.
  action->data[0] = nullptr;
  if (record == nullptr) return;
  MmsLibDesc* lib = record->library;
  if (record->endRequested != 0 && lib != nullptr) {
    // The statuses travel as integers in pointer arguments and must not be followed as addresses.
    // The last argument is turned round against `abort`: 1 for a commit, 0 for an abort.
    MmsLtsEndUpdateLibVol(lib, record->volume, reinterpret_cast<void*>(static_cast<intptr_t>(record->oldStatus)),
                          reinterpret_cast<void*>(static_cast<intptr_t>(record->newStatus)),
                          reinterpret_cast<void*>(static_cast<intptr_t>(abort != 0 ? 0 : 1)));
  }
  // Comes after the library type's End call, so the volume stays reserved during it, and before
  // the reference is dropped, because lib->name is still needed. MmsReleaseLibVolume takes the
  // mutex itself.
  if (record->release != 0 && lib != nullptr) MmsReleaseLibVolume(lib->name, record->volume);
  if (lib != nullptr) {
    MmsLockMutex();
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
  }
  PK_FREE(record);
}

// ---------------------------------------------------------------------------
// Presence of a volume to be mounted
// ---------------------------------------------------------------------------

namespace {

// In a transaction of its own: whether the volume has a row (a failed test
// counts as absent when `failure` is null).
bool InInventory(const char* library, const char* volume, int* failure) {
  tmTxnDesc* t = nullptr;
  int exists = 0;
  int rc = tmBegin(&t) != 0 ? MMS_RC_INTERNAL : 0;
  if (rc == 0) {
    rc = MmsLockUniverse(t, kShared) != 0 ? MMS_RC_NO_UNIVERSE
                                           : MmsTestLibVolume(t, library, volume, &exists, nullptr, nullptr);
    if (rc == 0) tmEnd(t);
    else tmAbort(t);
  }
  // The return value alone cannot tell an absent volume from a failed test; a caller to whom this
  // matters passes `failure`.
  if (failure != nullptr) *failure = rc;
  return rc == 0 && exists != 0;
}

}  // namespace

int MmsEnsureVolPresent(const char* library, const char* volume, int devType, int mountWait, void* mountPoint) {
  if (library == nullptr || volume == nullptr) return MMS_RC_INTERNAL;
  int failure = 0;
  if (InInventory(library, volume, &failure)) return 0;
  if (failure != 0) return MMS_RC_INTERNAL;
  // Without a wait time no operator is asked: the absent volume is answered with 179 at once.
  if (mountWait == 0) return 179;

  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return MMS_RC_INTERNAL;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib == nullptr || lib->changeState == MMS_LIB_BEING_DELETED) {
    MmsUnlockMutex();
    return lib == nullptr ? MMS_RC_NO_LIBRARY : MMS_RC_LIB_DELETING;
  }
  OpRequest* request = nullptr;
  if (OpReqStart(9, devType, 0, volume, static_cast<int>(std::strlen(volume)), 1, mountWait, 0, nullptr, lib,
                 mountPoint, &request) != 0 ||
      request == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_NO_MEMORY;
  }
  // Counted while the mutex is still held from the look-up, so the descriptor is held through all
  // the waits below, which give the mutex up.
  lib->referenceCount += 1;
  bool present = false;
  for (;;) {
    if (request->cancelled != 0) break;
    // The mutex is released because the look-up runs a transaction and MmsIsReservedCheckInOut
    // takes the mutex itself. A look-up that fails counts as absent here, so the wait goes on.
    MmsUnlockMutex();
    present = InInventory(library, volume, nullptr);
    const int checkingIn = MmsIsReservedCheckInOut(library, volume);
    MmsLockMutex();
    // Shows in the request whether a check-in or check-out of this volume is running at the
    // moment.
    request->inProgress = checkingIn;
    if (present) {
      // A check-in that still runs ends first.
      if (checkingIn != 0) {
        request->wakeUp = 0;
        pkWaitCondition(&request->wakeCondition, &g->mutex);
      }
      break;
    }
    while (request->wakeUp == 0 && request->cancelled == 0) pkWaitCondition(&request->wakeCondition, &g->mutex);
    // Reset before the inventory is read again, not after. A wake-up that arrives during the
    // look-up leaves the flag set, and the inner wait is then passed at once.
    request->wakeUp = 0;
  }
  OpReqStop(request);
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  TRACE(TR_MMSLIB, "Volume %s %s in library %s.\n", volume, present ? "is present" : "did not come", library);
  // Reached with `present` false only after a cancel, which gives the same 179 as a volume that
  // was not waited for.
  return present ? 0 : 179;
}

// ---------------------------------------------------------------------------
// Volume ranges and lists
// ---------------------------------------------------------------------------

namespace {

// Membership steps 2 and 3: the name's number, or -1.
int64_t RangeNumber(const std::string& name, const VolRange* range) {
  const std::string prefix = range->prefix, suffix = range->suffix;
  if (static_cast<int64_t>(name.size()) != range->nameLength) return -1;
  // Keeps prefix and suffix from overlapping in a short name, and keeps the length in the substr
  // below from going under zero.
  if (name.size() < prefix.size() + suffix.size()) return -1;
  if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) return -1;
  if (!suffix.empty() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  // With prefix "AB", suffix "L3" and length 8, "AB0012L3" leaves "0012", which gives 12.
  // "AB00X2L3" gives -1.
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty()) return -1;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    // Tested before the multiplication, so the value cannot overflow; a number too large for 64
    // bits counts as no member.
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int ListCount(const VolRange* range) {
  int n = 0;
  while (range->list != nullptr && range->list[n] != nullptr) ++n;
  // The list ends at its null entry; a positive listCount can only shorten it. With five names,
  // listCount 3 gives 3, while 0 or 9 gives 5.
  return range->listCount > 0 && range->listCount < n ? range->listCount : n;
}

}  // namespace

int MmsIsValidVolumeRange(const char* volume, const VolRange* range) {
  // No range means no restriction, so every volume is accepted, even a null name.
  if (range == nullptr) return 1;
  if (volume == nullptr) return 0;
  const std::string name = volume;
  // When a list is given it alone decides; prefix, suffix and bounds are not looked at.
  if (range->list != nullptr) {
    const int n = ListCount(range);
    for (int i = 0; i < n; ++i) {
      if (name == range->list[i]) return 1;
    }
    return 0;
  }
  // A name as long as the prefix has no digits, so it is compared with the prefix alone. This
  // covers the range that consists of one name.
  if (name.size() == std::strlen(range->prefix)) return name == range->prefix ? 1 : 0;
  const int64_t number = RangeNumber(name, range);
  // Both bounds belong to the range. The test for 0 or more keeps RangeNumber's -1 out even if
  // `low` were negative.
  return number >= 0 && number >= range->low && number <= range->high ? 1 : 0;
}

const char* MmsGetNextVolumeInRange(const char* current, const VolRange* range, char* buffer) {
  // No position is kept between calls: null for `current` gives the first name, and passing back
  // the name last returned gives the following one, until null ends the range.
  if (range == nullptr || buffer == nullptr) return nullptr;
  if (range->list != nullptr) {
    const int n = ListCount(range);
    int next = 0;
    if (current != nullptr) {
      // Stays -1 when `current` is not in the list, which ends the walk instead of starting it
      // again.
      next = -1;
      for (int i = 0; i < n; ++i) {
        if (std::strcmp(current, range->list[i]) == 0) {
          next = i + 1;
          break;
        }
      }
    }
    if (next < 0 || next >= n) return nullptr;
    std::snprintf(buffer, MMS_VOLNAME_SIZE, "%s", range->list[next]);
    return buffer;
  }
  const std::string prefix = range->prefix, suffix = range->suffix;
  // The number of digit places: length 8 with a prefix and a suffix of 2 each leaves 4. With 0 or
  // less the range is a single name.
  const int64_t width = static_cast<int64_t>(range->nameLength) - static_cast<int64_t>(prefix.size()) -
                        static_cast<int64_t>(suffix.size());
  int64_t number = range->low;
  if (current != nullptr) {
    // A range of one name has nothing after it.
    if (width <= 0) return nullptr;
    const int64_t at = RangeNumber(current, range);
    if (at < 0) return nullptr;
    number = at + 1;
  }
  if (number > range->high || number < 0) return nullptr;
  // The single name is given out only on the first call, since a call with `current` has already
  // returned above.
  if (width <= 0) {
    std::snprintf(buffer, MMS_VOLNAME_SIZE, "%s%s", prefix.c_str(), suffix.c_str());
    return buffer;
  }
  std::string digits = std::to_string(number);
  // A number that needs more places than there are ends the range, even below `high`: with two
  // places nothing follows 99.
  if (static_cast<int64_t>(digits.size()) > width) return nullptr;
  // Leading zeros keep all names equally long, which RangeNumber demands. After "AB0012L3" the
  // number 13 becomes "0013" and the name "AB0013L3".
  digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  std::snprintf(buffer, MMS_VOLNAME_SIZE, "%s%s%s", prefix.c_str(), digits.c_str(), suffix.c_str());
  return buffer;
}
