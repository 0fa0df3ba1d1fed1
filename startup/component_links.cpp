// The links of the lower floors of the components to the floors above them.
// A folder of the storage road (storage/, sequential/, device/, library/,
// bitfile/, dbbackup/) and the floors beneath it (san/, table/) call a
// component above their own floor only through a vector of calls that they
// declare in their public header; this file fills each vector with the
// upper components' functions when the program is loaded, before `main` and
// before any mode or test reaches the component, as engine_links.cpp does
// for the engine. See startup/README.md ("Layering").

// Bitfile services: the inventory, its maintenance and the node records.
#include "bitfile/bf_catalogue_calls.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_objset.h"
#include "inventory/im_restore.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"

static_assert(BF_CATALOGUE_NOT_FOUND == IM_NOT_FOUND && BF_CATALOGUE_ABSENT == IM_INTERNAL,
              "bitfile services compare the inventory's results");

namespace {

void LinkBitfile() {
  const BfCatalogueCalls calls = {
      .imResolveObject = imResolveObject,
      .imResolveObjectAll = imResolveObjectAll,
      .imGetFsName = imGetFsName,
      .imTestRestoreCluster = imTestRestoreCluster,
      .imGetObjectSize = imGetObjectSize,
      .imAuditExistsObject = imAuditExistsObject,
      .imDeleteObject = imDeleteObject,
      .imAssignObjId = imAssignObjId,
      .imUpdateInventory = imUpdateInventory,
      .imQueueBackupUpdRecToken = imQueueBackupUpdRecToken,
      .imDestroyUpdateQueue = imDestroyUpdateQueue,
      .imIncludeObjInSet = imIncludeObjInSet,
      .imRecordObjInTOC = imRecordObjInTOC,
      .imPrepareReclaimTables = imPrepareReclaimTables,
      .imInsertReclaimSuspect = imInsertReclaimSuspect,
      .admNodeNameForId = admNodeNameForId,
      .admCloseNode = admCloseNode,
  };
  bfSetCatalogueCalls(&calls);
}

}  // namespace

namespace {

void LinkComponents() {
  LinkBitfile();
}

[[maybe_unused]] const bool componentsLinked = (LinkComponents(), true);

}  // namespace
