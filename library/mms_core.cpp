// The media-management core: the global block MMSV (anchor slot 121), the
// install of the three catalogue tables, the two start-up phases, the halt,
// the server role's catalogue load, the library lookup that every volume
// operation starts with, and the conversion of old drive-mapping rows into
// paths. The operator requests are in library/mms_opreq.cpp, the reference
// tables in library/mms_devsup_table.cpp. See library/README.md.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

// MmsInstall creates the tables, MmsInitPart1 builds the global block and publishes it, and
// MmsInitPart2, which fails without that block, prepares the tables, loads the libraries and
// drives and starts the threads. Loading, library initialisation and thread starts go through the
// function vector gNeighbours, which a test can exchange. The block's mutex guards the walk of the
// library list and the reference counts, which FindLibType raises and MmsReleaseLibRef lowers. Old
// mapping rows become paths during phase 2, before any configuration is loaded.
constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kDrives = "MMS.Drives";
constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr const char* kDrivesMapped = "MMS.Drives.Mapped";
constexpr int kDrivesMappedColumns = 13;

struct TableShape {
  const char* name;
  int columns;
  int keys;
};
// MmsInstall creates the tables with these column counts and MmsInitPart2 widens existing ones to
// them, so a count raised here reaches an old catalogue at its next start. The key counts are used
// at creation only.
constexpr TableShape kTables[] = {{kLibraries, 23, 1}, {kDrives, 25, 2}, {kInventory, 12, 2}};

// The thread is detached as soon as it has started and its number is dropped, so no caller can
// wait for it to end.
int BeginThreadDefault(PkThreadEntry entry, void* argument, const char* name) {
  int number = 0;
  int rc = pkBeginNamedThread(entry, argument, nullptr, &number, name);
  if (rc == 0) pkDetachThread(number);
  return rc;
}

mm::MmsNeighbourVector gNeighbours = mm::DefaultNeighbours();

}  // namespace

mm::MmsNeighbourVector mm::DefaultNeighbours() {
  MmsNeighbourVector v{};
  v.loadLibs = MmsLoadLibs;
  v.loadDrives = MmsLoadDrives;
  v.loadDriveMaps = MmsLoadDriveMaps;
  v.loadSharedLibrary = MmsLoadSharedLibrary;
  v.initLibs = MmsInitLibs;
  v.lockUniverse = mm::LockUniverseOrServerGone;
  v.definePath = MmsDefineConvertedPath;
  v.beginThread = BeginThreadDefault;
  v.logSummary = admup::admLogSummary;
  v.openQueryPath = naOpenQueryPath;
  v.getNextPath = naGetNextPath;
  v.closeQueryPath = naCloseQueryPath;
  v.testPath = naTestPath;
  v.getDevice = naGetDevice;
  v.resetInUse = naResetInUse;
  v.setPathInUse = naSetPathInUse;
  v.markPathOffline = naMarkPathOffline;
  v.testDatamover = naTestDatamover;
  v.getDMType = naGetDMType;
  v.defineServerPath = naDefineServerPath;
  v.defineExtMgrPath = naDefineExtMgrPath;
  v.libraryServOpen = smLibraryServOpen;
  v.queryLibraryPath = smQueryLibraryPath;
  v.servClose = smServClose;
  v.getModel = PvrGetModel;
  v.addToServerList = admAddToServerList;
  return v;
}

const mm::MmsNeighbourVector& mm::Neighbours() { return gNeighbours; }

// The returned copy is the vector that was in force, so a test restores it by passing its address
// back; null brings in the defaults. Neighbours() returns a reference to the same object, so
// holders of that reference see the exchange too.
mm::MmsNeighbourVector mm::SetNeighboursForTest(const MmsNeighbourVector* vector) {
  MmsNeighbourVector before = gNeighbours;
  gNeighbours = vector != nullptr ? *vector : DefaultNeighbours();
  return before;
}

// The block is used without a null check, so MmsInitPart1 must have succeeded before either of
// these two is called.
void MmsLockMutex() { pkAcquireMutex(&MmsGetGlobals()->mutex); }
void MmsUnlockMutex() { pkReleaseMutex(&MmsGetGlobals()->mutex); }

// ---------------------------------------------------------------------------
// Install
// ---------------------------------------------------------------------------

int MmsInstall(tmTxnDesc* transaction) {
  // The transaction belongs to the caller: the first failure returns -1 without aborting it, and
  // the tables created before that are left for the caller to commit or abort.
  for (const TableShape& t : kTables) {
    int rc = tbCreate(transaction, t.name, t.columns, t.keys, 0);
    if (rc != 0) {
      outMsgf(100, "mms", __LINE__, rc, t.name);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up phase 1 and the halt
// ---------------------------------------------------------------------------

int MmsInitPart1(int /*unused*/) {
  auto* g = static_cast<MmsGlobals*>(PK_ALLOC(sizeof(MmsGlobals)));
  if (g == nullptr) {
    OUT_DIAG("Insufficient memory to initialize Mount Management Services.~");
    return MMS_RC_NO_MEMORY_INIT;
  }
  // Zeroing gives an empty library list, which FindLibType relies on when it walks from libHead
  // before anything is loaded.
  std::memset(g, 0, sizeof *g);
  const PlatformOptions* options = psPlatformOptions();
  // The option counts minutes and remInterval is its value times 60: a setting of 5 gives 300, and
  // with no options block the fallback of 1 gives 60.
  int32_t minutes = options != nullptr ? options->msgInterval : 1;
  g->remInterval = minutes * 60;
  g->pollInterval = 8;
  int rc = InitializeExtLibInfoTable(&g->extLibInfoTable);
  if (rc == 0) rc = InitializeDevSupInfoTable(&g->devSupInfoTable);
  if (rc != 0) return rc;  // the block stays allocated, the slot unset
  pkCreateMutex(&g->mutex);
  pkCreateMutex(&g->extMutex);
  pkCreateCondition(&g->remWakeup);
  pkCreateCondition(&g->pollWakeup);
  // The block is published last, so code that finds it through the anchor also finds both tables,
  // the mutexes and the conditions ready.
  pkSetAnchor(ANCHOR_MEDIA, g);
  return 0;
}

// Only the two information tables are freed, and their pointers are cleared under the mutex. The
// block, its mutexes and the anchor stay, so a thread that still takes the mutex after the halt
// finds it in place.
void MmsHalt() {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return;
  pkAcquireMutex(&g->mutex);
  MmsFreeExtLibInfoTable(g->extLibInfoTable);
  g->extLibInfoTable = nullptr;
  MmsFreeDevSupInfoTable(g->devSupInfoTable);
  g->devSupInfoTable = nullptr;
  pkReleaseMutex(&g->mutex);
}

// ---------------------------------------------------------------------------
// Start-up phase 2
// ---------------------------------------------------------------------------

namespace {

// Opens a media-management table and widens it to `columns`: 0, or -1 after
// the diagnostic.
int OpenAndWiden(tmTxnDesc* transaction, const char* name, int columns) {
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, name, &handle);
  if (rc != 0) {
    OUT_DIAG("Error %d opening table %s.~", rc, name);
    return -1;
  }
  int have = 0;
  rc = tbGetAttr(handle, &have, nullptr, nullptr);
  // Only the difference is added: a table of 20 columns that should have 23 is extended by 3, and
  // one that is already wide enough is left alone.
  if (rc == 0 && have < columns) rc = tbExtend(handle, columns - have);
  if (rc != 0) {
    OUT_DIAG("Error %d extending table %s.~", rc, name);
    return -1;
  }
  return 0;
}

}  // namespace

// A non-zero withoutCatalogue skips the table work, LoadConfiguration and the ageing thread.
// OpReqInit, initLibs and the polling thread are still run. Failures return either -1 or an MMS_RC
// code, so callers should test for non-zero.
int MmsInitPart2(int withoutCatalogue) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return MMS_RC_INTERNAL;
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  if (withoutCatalogue == 0) {
    tmTxnDesc* transaction = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) {
      OUT_DIAG("Unable to begin MMS init read transaction.~");
      return -1;
    }
    for (const TableShape& t : kTables) {
      if (OpenAndWiden(transaction, t.name, t.columns) != 0) {
        tmAbort(transaction);
        return -1;
      }
    }
    // The conversion shares the transaction that widened the tables, so a failure undoes both and
    // the mapping rows are still there for the next start.
    if (ConvertDriveMap(transaction) != 0) {
      tmAbort(transaction);
      return -1;
    }
    if (tmEnd(transaction) != 0) return -1;
  }

  pkAcquireMutex(&g->mutex);
  int rc = OpReqInit();
  if (withoutCatalogue == 0 && rc == 0) rc = LoadConfiguration();
  if (withoutCatalogue == 0) {
    if (n.beginThread(MmsAgeSwapPriorityThread, nullptr, "MmsAgeSwapPriorityThread") != 0) {
      OUT_DIAG("Unable to start Swap Priority Aging Thread.~");
      rc = MMS_RC_INTERNAL;
    }
  }
  pkReleaseMutex(&g->mutex);
  if (rc != 0) return rc;

  pkAcquireMutex(&g->mutex);
  // The stand-alone starts that work without a database (DISPLAY
  // DBBACKUPVOLUMES, RESTORE before its volumes are read) have no
  // transaction service, hence no path and no database server to load
  // from: they load nothing here.
  // Libraries and drives from paths and SHARED rows are the storage
  // agent's (see library/README.md).
  if (pkGetAnchor(ANCHOR_TXN) != nullptr && pkIsServerRole() == 0) {
    tmTxnDesc* transaction = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) {
      pkReleaseMutex(&g->mutex);
      return MMS_RC_INTERNAL;
    }
    // Shared libraries are loaded only when the drive maps have loaded, and a failure of either
    // aborts the transaction they share.
    rc = n.loadDriveMaps(transaction);
    if (rc == 0) rc = n.loadSharedLibrary(transaction);
    if (rc != 0) {
      tmAbort(transaction);
      pkReleaseMutex(&g->mutex);
      return rc;
    }
    tmEnd(transaction);
  }
  // In a start with the catalogue this is the second call, as LoadConfiguration has already made
  // one. It is needed again for what the block above may have loaded, so initLibs must tolerate
  // being repeated.
  rc = n.initLibs();
  if (rc != 0) {
    OUT_DIAG("Unable to initialize libraries.~");
    pkReleaseMutex(&g->mutex);
    return rc;
  }
  pkReleaseMutex(&g->mutex);
  // The polling thread starts last and after the mutex is released, so it never runs before the
  // libraries are initialised.
  if (n.beginThread(MmsLibraryPollingThread, nullptr, "MmsLibraryPollingThread") != 0) {
    OUT_DIAG("Unable to start MmsLibraryPollingThread.~");
    return MMS_RC_NO_MEMORY;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The server role's catalogue load
// ---------------------------------------------------------------------------

int LoadConfiguration() {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != 0) {
    OUT_DIAG("Error beginning MMS transaction.~");
    return MMS_RC_INTERNAL;
  }
  int rc = 0;
  // The lock is taken before the first row is read and belongs to this transaction. If it fails,
  // nothing is loaded and the transaction is aborted below.
  if (n.lockUniverse(transaction, 3) != 0) {
    OUT_DIAG("Unable to lock MMS universe.~");
    rc = MMS_RC_INTERNAL;
  } else {
    rc = n.loadLibs(transaction);
    if (rc == 0) rc = n.loadDrives(transaction);
    if (rc != 0) OUT_DIAG("Unable to load MMS configuration.~");
  }
  // A load that failed may have changed rows (a converted row deleted and
  // not inserted again): only a complete load is committed.
  if (rc == 0) {
    // A commit that fails counts as a failed load, so the libraries are not initialised after it.
    if (tmEnd(transaction) != 0) rc = MMS_RC_INTERNAL;
  } else {
    tmAbort(transaction);
  }
  if (rc != 0) return rc;
  // Initialisation waits for the commit, so it never works on a configuration whose row changes
  // were rolled back.
  rc = n.initLibs();
  if (rc != 0) OUT_DIAG("Unable to initialize libraries.~");
  return rc;
}

// ---------------------------------------------------------------------------
// Library lookup
// ---------------------------------------------------------------------------

int FindLibType(const char* name, int32_t* libType, MmsLibDesc** library) {
  // Both outputs are preset, so every failure return leaves -1 and null rather than old values.
  if (libType != nullptr) *libType = -1;
  if (library != nullptr) *library = nullptr;
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || name == nullptr) return MMS_RC_NO_LIBRARY;
  pkAcquireMutex(&g->mutex);
  MmsLibDesc* found = nullptr;
  for (MmsLibDesc* lib = g->libHead; lib != nullptr; lib = lib->next) {
    if (std::strcmp(lib->name, name) == 0) {
      found = lib;
      break;
    }
  }
  if (found == nullptr) {
    pkReleaseMutex(&g->mutex);
    return MMS_RC_NO_LIBRARY;
  }
  // A library being deleted gets its own return code and no new reference, so its count cannot
  // grow through lookups while the deletion is pending.
  if (found->changeState == MMS_LIB_BEING_DELETED) {
    TRACE(TR_MMSBASE, "Library %s is currently being deleted.\n", name);
    pkReleaseMutex(&g->mutex);
    return MMS_RC_LIB_DELETING;
  }
  if (libType != nullptr) *libType = found->libType;
  if (library != nullptr) *library = found;
  found->referenceCount += 1;
  pkReleaseMutex(&g->mutex);
  return 0;
}

void MmsReleaseLibRef(MmsLibDesc* library) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || library == nullptr) return;
  pkAcquireMutex(&g->mutex);
  // The test keeps a surplus release from taking the count below zero.
  if (library->referenceCount > 0) library->referenceCount -= 1;
  pkReleaseMutex(&g->mutex);
}

// ---------------------------------------------------------------------------
// Conversion of the old drive-mapping rows
// ---------------------------------------------------------------------------

namespace {

// An owned copy of one fetched row. The texts need their own storage because the fetched pointers
// refer to a buffer that the next fetch reuses.
struct MappedRow {
  ColumnVector columns[kDrivesMappedColumns];
  std::string texts[kDrivesMappedColumns];
  bool present[kDrivesMappedColumns];

  void Take(const ColumnVector* row) {
    for (int i = 0; i < kDrivesMappedColumns; ++i) {
      columns[i] = row[i];
      // Presence is kept apart from the text, so Text() returns null for a null column but "" for
      // an empty string.
      present[i] = row[i].type != TB_COL_NULL;
      if (row[i].type == TB_COL_STRING && row[i].pointer != nullptr)
        texts[i].assign(static_cast<const char*>(row[i].pointer), row[i].value);
    }
  }
  // The row for its delete, texts pointing at the copies.
  void Fill(ColumnVector* row) {
    for (int i = 0; i < kDrivesMappedColumns; ++i) {
      row[i] = columns[i];
      // The pointer is taken at the time of the call, because a growing vector moves the rows and
      // their strings. The filled row is valid only as long as this object lives unchanged.
      if (columns[i].type == TB_COL_STRING) row[i].pointer = texts[i].empty() ? nullptr : texts[i].data();
    }
  }
  const char* Text(int i) const { return present[i] ? texts[i].c_str() : nullptr; }
};

}  // namespace

int MmsDefineConvertedPath(tmTxnDesc* transaction, const char* deviceName, const char* sourceName,
                           const char* libraryName, const char* driveName, const char* attribute4,
                           const char* attribute10, int32_t attribute7) {
  NaPathAttr a{};
  // The length must be strictly smaller than the field to leave room for the terminator: a 65-byte
  // field takes 64 characters. Longer text is refused, since the snprintf calls below would cut it
  // silently and could name a different drive or source. Null passes here, so the two required
  // names are tested separately.
  auto fits = [](const char* text, size_t size) { return text == nullptr || std::strlen(text) < size; };
  if (sourceName == nullptr || driveName == nullptr || !fits(sourceName, sizeof a.sourceName) ||
      !fits(driveName, sizeof a.destName) || !fits(libraryName, sizeof a.libraryOrNode) ||
      !fits(deviceName, sizeof a.device) || !fits(attribute4, sizeof a.directory) ||
      !fits(attribute10, sizeof a.lun)) {
    OUT_DIAG("Drive mapping of drive %s from %s cannot be converted to a path.~", driveName != nullptr ? driveName : "",
             sourceName != nullptr ? sourceName : "");
    return NA_RC_FAILED;
  }
  std::snprintf(a.sourceName, sizeof a.sourceName, "%s", sourceName);
  for (char* p = a.sourceName; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::snprintf(a.destName, sizeof a.destName, "%s", driveName);
  for (char* p = a.destName; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  a.sourceType = NA_SOURCE_SERVER;
  a.destType = NA_DEST_DRIVE;
  a.online = 1;
  a.internal = 1;
  // The mask says which attributes carry a value. These five are set for every converted path, and
  // each optional attribute below adds its own bit when it is filled in.
  a.mask = NA_PATH_SOURCE | NA_PATH_SOURCE_TYPE | NA_PATH_DEST | NA_PATH_DEST_TYPE | NA_PATH_ONLINE;
  if (libraryName != nullptr) {
    std::snprintf(a.libraryOrNode, sizeof a.libraryOrNode, "%s", libraryName);
    for (char* p = a.libraryOrNode; *p != '\0'; ++p)
      *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    a.mask |= NA_PATH_LIBRARY;
  }
  // An empty device name counts as absent because ConvertDriveMap passes "" for a null column. The
  // directory and LUN texts arrive as null instead, so a null test is enough for them.
  if (deviceName != nullptr && deviceName[0] != '\0') {
    std::snprintf(a.device, sizeof a.device, "%s", deviceName);
    a.mask |= NA_PATH_DEVICE;
  }
  if (attribute4 != nullptr) {
    std::snprintf(a.directory, sizeof a.directory, "%s", attribute4);
    a.mask |= NA_PATH_DIRECTORY;
  }
  if (attribute7 != 0) {
    a.initiatorId = attribute7;
    a.mask |= NA_PATH_INITIATOR;
  }
  if (attribute10 != nullptr) {
    std::snprintf(a.lun, sizeof a.lun, "%s", attribute10);
    a.mask |= NA_PATH_LUN;
  }
  TRACE(TR_MMSBASE, "Converting the drive mapping of drive %s (%s) from %s to a path.\n", a.destName, a.device,
        a.sourceName);
  return naDefinePath(nullptr, transaction, nullptr, a.sourceName, a.destName, &a);
}

int ConvertDriveMap(tmTxnDesc* transaction) {
  TableHandle* handle = nullptr;
  // MmsInstall does not create this table, so a catalogue may well lack it. A failed open
  // therefore means there is nothing to convert and is no error.
  if (tbOpen(transaction, kDrivesMapped, &handle) != 0) return 0;
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, "mms", __LINE__, kDrivesMapped);
    return MMS_RC_INTERNAL;
  }
  // The rows are read first and converted after the scan, in scan order.
  std::vector<MappedRow> rows;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kDrivesMappedColumns] = {};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    // Code 2 marks the end of the scan; any other non-zero code is a real failure and gives up
    // before a single row has been converted.
    if (rc == 2) break;
    if (rc != 0) {
      outMsgf(105, "mms", __LINE__, kDrivesMapped);
      return MMS_RC_INTERNAL;
    }
    rows.emplace_back();
    // The row must be copied before the loop continues, as the next fetch writes into the same
    // buffer.
    rows.back().Take(row);
  }
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  for (MappedRow& r : rows) {
    int32_t attribute7 = tbIntColumn(r.columns[6], 0);
    // The attribute numbers in the called function's parameters count from one and the columns
    // from zero: attribute4 is column 3, attribute7 column 6 and attribute10 column 9.
    int rc = n.definePath(transaction, r.Text(8) != nullptr ? r.Text(8) : "", r.Text(0) != nullptr ? r.Text(0) : "",
                          r.Text(1), r.Text(2) != nullptr ? r.Text(2) : "", r.Text(3), r.Text(9), attribute7);
    // Code 7 is treated like success, so the mapping row is still deleted. Any other code returns
    // at once, and MmsInitPart2 aborts, which brings back the rows already deleted.
    if (rc != 0 && rc != 7) return rc;
    ColumnVector row[kDrivesMappedColumns];
    r.Fill(row);
    // The delete is in the same transaction as the path definition, so a mapping row disappears
    // only together with the commit of its path, and later starts do not convert it again.
    rc = tbDelete(handle, row, buffer, sizeof buffer);
    if (rc != 0) {
      outMsgf(104, "mms", __LINE__, rc, kDrivesMapped);
      return MMS_RC_INTERNAL;
    }
  }
  return 0;
}
