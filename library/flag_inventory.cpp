// The category inventory of a 661X library (the volumes the library
// manager holds in a category, read in chunks), the audit that brings the
// library inventory in line with it, and the check-out.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"
#include "table/tb.h"

namespace mm::flag {

namespace {

constexpr const char* kInventory = "MMS.Lib.Inventory";
// Audit deletions are committed in batches of this size: 23 missing volumes give commits after the
// 10th and the 20th and a last one for the remaining 3.
constexpr int kDeletesPerCommit = 10;

// Without platform options the answer is no. PerformAudit turns a yes into an inventory that
// leaves out the insert category.
bool ReservedCategoriesAllowed() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr && p->allow661xReservedCat != 0;
}

// Compares whole names. The items ReadCatInvChunk makes carry at most 6 characters, so a longer
// name from the inventory table finds nothing.
FlagInvItem* Find(FlagInvList* list, const char* volume) {
  for (FlagInvItem* x = list->head; x != nullptr; x = x->next)
    if (std::strcmp(x->volume, volume) == 0) return x;
  return nullptr;
}

}  // namespace

// The item must be on this list. It is freed here, so a caller that goes on walking has to read
// `next` beforehand.
void DeleteInvItem(FlagInvList* list, FlagInvItem* item) {
  if (item->prev != nullptr) item->prev->next = item->next;
  else list->head = item->next;
  if (item->next != nullptr) item->next->prev = item->prev;
  else list->tail = item->prev;
  PK_FREE(item);
}

void DestroyInvList(FlagInvList* list) {
  while (list->head != nullptr) DeleteInvItem(list, list->head);
  list->tail = nullptr;
}

// Appends behind whatever the list already holds, so the chunks of several categories can share
// one list. When memory runs out, the items made so far stay on it and the caller has to destroy
// them.
int ReadCatInvChunk(const char* library, const uint8_t* block, int withMarked, FlagInvList* list, bool* end) {
  *end = false;
  // At most 100 entries of 10 bytes lie between the entries' start and the
  // next sequence number.
  for (int i = 0; i < op::INV_MAX_ENTRIES; ++i) {
    // Entry 0 starts at 98 and entry 99 at 98 + 99 * 10 = 1088, ending just before the next
    // sequence number at 1098.
    const uint8_t* e = block + op::INV_ENTRIES + i * op::INV_ENTRY_SIZE;
    // A blank or zero first character of the name ends the whole inventory. A chunk with 100 names
    // leaves `*end` false, which makes BuildCatInv ask for another.
    if (e[op::ENTRY_VOLUME] == ' ' || e[op::ENTRY_VOLUME] == '\0') {
      *end = true;
      return 0;
    }
    const uint8_t flag = e[op::ENTRY_FLAG];
    // An entry passes with flag 0, or with exactly 0x40 when marked entries are wanted. Another
    // value, 0x41 for example, is skipped without ending the inventory.
    if (!(flag == 0 || (flag == op::ENTRY_MARKED && withMarked != 0))) continue;
    auto* x = static_cast<FlagInvItem*>(PK_ALLOC(sizeof(FlagInvItem)));
    if (x == nullptr) return MMS_RC_NO_MEMORY;
    std::memset(x, 0, sizeof *x);
    x->category = GetBig16(e, op::ENTRY_CATEGORY);
    x->devType = TranslateDevType(e[op::ENTRY_ATTRIBUTE]);
    GetVolume(e, op::ENTRY_VOLUME, 6, x->volume);
    TRACE(TR_MMSFLAG, "Found volume; lib=%s, vol=%s, cat=%d (%.4X). devType=%d.\n", library, x->volume, x->category,
          x->category, x->devType);
    x->prev = list->tail;
    if (list->tail != nullptr) list->tail->next = x;
    else list->head = x;
    list->tail = x;
  }
  return 0;
}

int BuildCatInv(MmsLibDesc* lib, uint16_t category, int withMarked, FlagInvList* list) {
  // The sequence number starts at 0 and is then taken from the reply, which carries it big-endian
  // while the request holds this machine's order. The block is cleared again for every chunk, so
  // nothing of a reply is sent back.
  int32_t sequence = 0;
  for (;;) {
    uint8_t block[FLAG_QUERY_SIZE] = {};
    PutHost32(block, op::QUERY_SEQUENCE, sequence);
    PutHost32(block, op::QUERY_TYPE, op::QUERY_CATEGORY_INVENTORY);
    PutHost16(block, op::QUERY_CATEGORY, category);
    if (LibQueryCatInvData(lib, block) != 0) {
      outMountMsgf(8310, lib->name);
      return FLAG_RC_OPERATION;
    }
    bool end = false;
    if (int rc = ReadCatInvChunk(lib->name, block, withMarked, list, &end); rc != 0 || end) return rc;
    sequence = GetBig32(block, op::INV_NEXT_SEQUENCE);
  }
}

int BuildInvList(MmsLibDesc* lib, int withInsert, int withMarked, FlagInvList* list) {
  // The list is made empty without freeing anything, so it must not own items on entry. After a
  // failure in one of the categories it is empty again and the caller has nothing to destroy.
  list->head = list->tail = nullptr;
  int rc = BuildCatInv(lib, lib->privateCategory, withMarked, list);
  if (rc == 0) rc = BuildCatInv(lib, lib->scratchCategory, withMarked, list);
  if (rc == 0 && withInsert != 0) rc = BuildCatInv(lib, FLAG_CAT_INSERT, withMarked, list);
  if (rc != 0) DestroyInvList(list);
  return rc;
}

int PerformAudit(MmsLibDesc* lib) {
  TRACE(TR_MMSFLAG, "Performing audit of 661X library %s.\n", lib->name);
  // Changes still queued could later overwrite the categories that this audit derives from the
  // inventory table.
  PurgeCatChange(lib);
  FlagInvList list{};
  const bool reserved = ReservedCategoriesAllowed();
  int rc = BuildInvList(lib, reserved ? 0 : 1, 1, &list);
  if (rc != 0) return rc;
  tmTxnDesc* reader = nullptr;
  TableHandle* table = nullptr;
  if (MmsStartInvAccess(6, &reader, &table) != 0) {
    DestroyInvList(&list);
    return FLAG_RC_AUDIT_FAILED;
  }
  ColumnVector low[MMS_INV_COLUMNS] = {}, high[MMS_INV_COLUMNS] = {};
  low[0] = tbStringColumn(lib->name);
  high[0] = low[0];
  if (tbSearchBounds(table, low, 1, 0, high, 1, 0) != 0) {
    tmAbort(reader);
    outMsgf(105, __FILE__, __LINE__, kInventory);
    DestroyInvList(&list);
    return MMS_RC_INTERNAL;
  }
  // The rows first (the read transaction holds the universe exclusively).
  struct Row {
    std::string volume;
    int status;
  };
  std::vector<Row> rows;
  for (;;) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    const int fetched = tbFetchNext(table, row, buffer, sizeof buffer);
    if (fetched == TB_NOT_FOUND) break;
    if (fetched != 0) {
      rc = FLAG_RC_AUDIT_FAILED;
      break;
    }
    char library[32], volume[MMS_VOLNAME_SIZE];
    tbTextColumn(row[0], library, sizeof library);
    tbTextColumn(row[1], volume, sizeof volume);
    if (std::strcmp(library, lib->name) == 0) rows.push_back({volume, tbIntColumn(row[2], 0)});
  }
  tmTxnDesc* updates = nullptr;
  TableHandle* updateTable = nullptr;
  int deletions = 0;
  for (const Row& r : rows) {
    if (rc != 0) break;
    if (FlagInvItem* x = Find(&list, r.volume.c_str())) {
      // Status 1 belongs in the private category and 0 in the scratch category; another status
      // leaves the target 0 and the cartridge where it is. With the default categories, a volume
      // of status 1 found in 301 is moved to 300.
      uint16_t target = 0;
      if (r.status == 1 && x->category != lib->privateCategory) target = lib->privateCategory;
      if (r.status == 0 && x->category != lib->scratchCategory) target = lib->scratchCategory;
      if (target != 0 && LibSetVolCat(lib, x->volume, x->category, target) != 0) rc = FLAG_RC_AUDIT_FAILED;
      // What remains on the list after the loop is what the library manager holds without an
      // inventory row.
      DeleteInvItem(&list, x);
      continue;
    }
    outMountMsgf(8455, r.volume.c_str(), lib->name);
    // The transaction starts at the first row that has to go, and again after a batch commit, so
    // an audit without deletions opens none.
    if (updates == nullptr) {
      TRACE(TR_MMSFLAG, "Starting new transaction for updates.\n");
      if (tmBegin(&updates) != 0) {
        TRACE(TR_MMSFLAG, "Could not begin new transaction.\n");
        updates = nullptr;
        rc = MMS_RC_INTERNAL;
        break;
      }
      if (int open = tbOpen(updates, kInventory, &updateTable); open != 0) {
        tmAbort(updates);
        updates = nullptr;
        outMsgf(101, __FILE__, __LINE__, open, kInventory);
        rc = MMS_RC_INTERNAL;
        break;
      }
    }
    ColumnVector key[MMS_INV_COLUMNS] = {};
    key[0] = tbStringColumn(lib->name);
    key[1] = tbStringColumn(r.volume.c_str());
    if (int del = tbDelete(updateTable, key, nullptr, 0); del != 0) {
      rc = del == 4   ? static_cast<int>(MMS_RC_DB_FULL)
           : del == 5 ? static_cast<int>(MMS_RC_LOG_FULL)
                      : static_cast<int>(MMS_RC_INTERNAL);
      tmAbort(updates);
      updates = nullptr;
      outMsgf(104, __FILE__, __LINE__, rc, kInventory);
      TRACE(TR_MMSFLAG, "Unable to delete inventory row for volume %s in library %s (rc = %d).\n", r.volume.c_str(),
            lib->name, rc);
      break;
    }
    deletions += 1;
    TRACE(TR_MMSFLAG, "Number of updates to DB = %d.\n", deletions);
    if (deletions % kDeletesPerCommit == 0) {
      TRACE(TR_MMSFLAG, "Need to start new transaction for updates.\n");
      const int ended = tmEnd(updates);
      // Cleared before the result is looked at, so that the cleanup below does not end this
      // transaction a second time and the next deletion opens a new one with its own table handle.
      updates = nullptr;
      if (ended != 0) {
        TRACE(TR_MMSFLAG, "Could not commit changes.\n");
        rc = FLAG_RC_AUDIT_FAILED;
        break;
      }
    }
  }
  tmAbort(reader);
  // A failure rolls back the open batch; batches committed earlier stay deleted.
  if (updates != nullptr) {
    if (rc == 0 && tmEnd(updates) != 0) {
      TRACE(TR_MMSFLAG, "Could not commit changes.\n");
      rc = FLAG_RC_AUDIT_FAILED;
    } else if (rc != 0) {
      tmAbort(updates);
    }
  }
  if (rc == 0) {
    for (FlagInvItem* x = list.head; x != nullptr; x = x->next) {
      // A cartridge in the insert category without a row is neither moved nor reported.
      if (x->category == FLAG_CAT_INSERT) continue;
      // An unrecorded cartridge is taken out of the scratch category. The result is ignored, and
      // the message names the category it was found in.
      if (x->category == lib->scratchCategory) (void)LibSetVolCat(lib, x->volume, x->category, lib->privateCategory);
      outMountMsgf(8774, x->volume, lib->name, static_cast<int>(x->category));
    }
  }
  DestroyInvList(&list);
  // The finer codes set in the loop serve the messages there; the caller sees 183 instead.
  if (rc != 0) return FLAG_RC_AUDIT_FAILED;
  if (lib->online != 0 && lib->shared != 0) {
    TRACE(TR_MMSFLAG, "Sync library owner ship for library %s.\n", lib->name);
    return MmsSyncThisServerOwnership(lib->name);
  }
  return 0;
}

}  // namespace mm::flag

using namespace mm::flag;

int FlagAudit(MmsAuditReq* request) {
  MmsLibDesc* lib = request->library;
  const std::string name = lib->name;
  // The waiter is published in the request under the media-management
  // mutex, where the process's cancel looks for it.
  int rc = BeginActivity(name.c_str(), FLAG_ACT_AUDIT, &request->flagWait);
  if (rc != 0) return rc;
  rc = PerformAudit(lib);
  EndActivity(name.c_str(), FLAG_ACT_AUDIT);
  return rc;
}

int FlagCheckoutVolume(MmsCheckoutReq* request) {
  MmsLibDesc* lib = request->library;
  const std::string name = lib->name;
  int rc = BeginActivity(name.c_str(), FLAG_ACT_CHECKOUT, nullptr);
  if (rc != 0) return rc;
  // A bulk removal wins when both flags are set. With neither, the cartridge goes to the insert
  // category.
  const uint16_t target = request->removeBulk != 0 ? FLAG_CAT_BULK
                          : request->remove != 0  ? FLAG_CAT_EJECT
                                                  : FLAG_CAT_INSERT;
  bool failed = false;
  rc = LibSetVolCat(lib, request->volume, 0, target);
  if (rc != 0) {
    outMountMsgf(8310, lib->name);
    TRACE(TR_MMSFLAG, "LibSetVolCat failed with rc = %d.\n", rc);
    failed = true;
  }
  // The row is deleted whether or not the category change worked, and a failure of either step
  // makes the result 176.
  rc = MmsDeleteInvEntry(lib->name, request->volume);
  if (rc != 0) {
    outMountMsgf(8358, lib->name);
    TRACE(TR_MMSFLAG, "DeleteInvEntry failed with rc = %d.\n", rc);
    failed = true;
  }
  EndActivity(name.c_str(), FLAG_ACT_CHECKOUT);
  return failed ? FLAG_RC_CHECKOUT_FAILED : 0;
}
