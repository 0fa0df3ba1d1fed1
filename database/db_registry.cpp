// The database service's entry point dbInit and the table column registry:
// 163 buckets of entries that name a catalogue table (by reference) and its
// column count, filled from the lists of every component that keeps tables,
// which the start-up floor hands over in the order of the column check.
// See database/README.md ("Column registry").
#include <cstring>
#include <mutex>

#include "database/db.h"
#include "database/db_int.h"
#include "database/dbvec_int.h"
#include "kernel/pk.h"

int skipColumnCheck = 0;

namespace {

constexpr int kBuckets = 163;

struct TbColEntry {
  TbColEntry* next;
  const char* tableName;
  int32_t numCols;
};

TbColEntry* TbColHashTab[kBuckets];
bool hInit = false;

const DbTableCols dbColCountArray[] = {
    {"$Object_Directory$", 3},
};

// The remainder of the sum of the name's characters, each a signed byte.
int Bucket(const char* name) {
  int sum = 0;
  for (const char* p = name; *p != '\0'; ++p) sum += static_cast<signed char>(*p);
  int bucket = sum % kBuckets;
  return bucket < 0 ? bucket + kBuckets : bucket;
}

void RegisterList(DbColumnCountFunc function) {
  const DbTableCols* list = nullptr;
  int count = function(&list);
  for (int i = 0; list != nullptr && i < count; ++i) TbSetTableCols(list[i].tableName, list[i].numCols);
}

// The components' functions in the order of the column check, handed over
// by the start-up floor: the table and its length.
struct ColumnCountLists {
  const DbColumnCountFunc* lists;
  int count;
};
std::mutex registeredMutex;
ColumnCountLists registered{nullptr, 0};

}  // namespace

int dbInit(int /*startType*/, int bufferPoolPages, int checkpointBytes, int /*mirrorWriteMode*/,
           int mirrorReadMode, int /*otherSetting*/, int skip, int /*reserved*/, int /*utilityStart*/) {
  DbInitColumnCounts();
  if (skip != 0) skipColumnCheck = 1;
  // The storage agent keeps its catalogue on the database server.
  if (pkIsServerRole() == 0) return 0;
  // MIRRORREAD VERIFY (1) is the volume manager's read mode 0, NORMAL its 1.
  int rc = DbStartEngine(bufferPoolPages, checkpointBytes, mirrorReadMode == 1 ? 0 : 1);
  return rc == 0 || rc == DB_START_PAGE_DAMAGED ? rc : -1;
}

int DbSetFormatLoadNeeded() { return db::Install().setFormatLoadNeeded(); }

void DbInitColumnCounts() {
  ColumnCountLists components;
  {
    std::lock_guard<std::mutex> guard(registeredMutex);
    components = registered;
  }
  for (int i = 0; i < components.count; ++i) RegisterList(components.lists[i]);
}

const DbColumnCountFunc* dbSetColumnCountLists(const DbColumnCountFunc* lists, int count, int* countBefore) {
  std::lock_guard<std::mutex> guard(registeredMutex);
  ColumnCountLists before = registered;
  registered = ColumnCountLists{lists, lists != nullptr ? count : 0};
  if (countBefore != nullptr) *countBefore = before.count;
  return before.lists;
}

int dbGetColumnCounts(const DbTableCols** list) {
  if (list != nullptr) *list = dbColCountArray;
  return static_cast<int>(sizeof(dbColCountArray) / sizeof(dbColCountArray[0]));
}

void TbSetTableCols(const char* tableName, int numCols) {
  if (!hInit) {
    for (TbColEntry*& head : TbColHashTab) head = nullptr;
    hInit = true;
  }
  if (tableName == nullptr) return;
  auto* entry = static_cast<TbColEntry*>(PK_ALLOC(sizeof(TbColEntry)));
  if (entry == nullptr) {
    pkLogicAbort("thisP", __FILE__, __LINE__, "TBCH001");
    return;
  }
  int bucket = Bucket(tableName);
  entry->tableName = tableName;
  entry->numCols = numCols;
  entry->next = TbColHashTab[bucket];
  TbColHashTab[bucket] = entry;
}

int TbGetTableCols(const char* tableName) {
  if (!hInit || tableName == nullptr) return 0;
  for (TbColEntry* entry = TbColHashTab[Bucket(tableName)]; entry != nullptr; entry = entry->next)
    if (std::strcmp(entry->tableName, tableName) == 0) return entry->numCols;
  return 0;
}
