// The links of the database engine to the components above it: the table of
// the components' column-count functions that the engine's column registry
// registers, in the order of the column check, and the engine's operation
// vectors filled with the components' functions. Both are handed to the
// engine when the program is loaded, before `main` and before any mode or
// test reaches the engine, so every way into the engine finds them in
// force. See startup/README.md ("Layering").
#include <vector>

#include "bitfile/af.h"
#include "bitfile/bf.h"
#include "bitfile/df.h"
#include "database/db.h"
#include "database/dbvec.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "inventory/im.h"
#include "kernel/ps.h"
#include "node/sf.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "san/na.h"
#include "schedule/cs.h"
#include "sequential/as.h"
#include "server/cc.h"
#include "contract/sm.h"
#include "contract/admstart.h"
#include "stgadmin/stgadm.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"
#include "table/tb.h"
#include "web/id.h"

static_assert(static_cast<int>(tb::STA_ALREADY_MARKED) == DB_STA_ALREADY_MARKED &&
                  static_cast<int>(tb::STA_NO_ENTRY) == DB_STA_NO_ENTRY,
              "the engine compares the agent cache's abort results");

namespace {

// The administration's list carries key-column counts as well: the registry
// takes its names (by reference) and column counts.
int AdmColumnCountList(const DbTableCols** list) {
  static const std::vector<DbTableCols> tables = [] {
    std::vector<DbTableCols> pairs;
    const AdmTableColumns* adm = nullptr;
    int count = admGetColumnCounts(&adm);
    for (int i = 0; adm != nullptr && i < count; ++i) pairs.push_back(DbTableCols{adm[i].name, adm[i].columns});
    return pairs;
  }();
  if (list != nullptr) *list = tables.empty() ? nullptr : tables.data();
  return static_cast<int>(tables.size());
}

// Every component that keeps catalogue tables, in the order of the column
// check.
const DbColumnCountFunc kColumnCountLists[] = {
    AdmColumnCountList, afGetColumnCounts, bfGetColumnCounts,  dfGetColumnCounts,  ccGetColumnCounts,
    csGetColumnCounts,  dbGetColumnCounts, icGetColumnCounts,  rvxGetColumnCounts, idGetColumnCounts,
    imGetColumnCounts,  pmGetColumnCounts, pvrGetColumnCounts, asGetColumnCounts,  dsGetColumnCounts,
    ssGetColumnCounts,  psGetColumnCounts, naGetColumnCounts,  sfGetColumnCounts,
};

void LinkEngine() {
  dbSetColumnCountLists(kColumnCountLists, static_cast<int>(sizeof(kColumnCountLists) / sizeof(kColumnCountLists[0])),
                        nullptr);
  const DbStorageVector storage = {ssOpenQueryDbVolume,  ssGetNextDbVolume,  ssCloseQueryDbVolume, ssOpenQueryLogVolume,
                                   ssGetNextLogVolume,   ssCloseQueryLogVolume, ssExtendDb,        ssExtendLog,
                                   ssDefineDbCopy,       ssDefineLogCopy,    ssQueryDb};
  dbSetStorageVector(&storage);
  const DbTableVector tables = {tbOpen, tbSearchBounds, tbFetchNext, tb::TbInstallLocalBackend, smStaCacheFind,
                                tb::SmStaSetTxnAbort};
  dbSetTableVector(&tables);
  const DbSessionVector sessions = {smReportContext, smKillSessionNumber};
  dbSetSessionVector(&sessions);
  const DbVolumeAdminVector volumeAdmin = {AdmDoDefineDbVolume, AdmDoDefineLogVolume, AdmDoDefineVolume};
  dbSetVolumeAdminVector(&volumeAdmin);
  const DbInstallVector install = {admSetFormatLoadNeeded};
  dbSetInstallVector(&install);
  const DbBackupVector backup = {icIsBackupRunning, icSignalTriggerAgent};
  dbSetBackupVector(&backup);
}

[[maybe_unused]] const bool engineLinked = (LinkEngine(), true);

}  // namespace
