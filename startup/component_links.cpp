// The links of the lower floors of the components to the floors above them.
// A folder of the storage road (storage/, sequential/, device/, library/,
// bitfile/, dbbackup/) and the floors beneath it (san/, table/) call a
// component above their own floor only through a vector of calls that they
// declare in their public header; this file fills each vector with the
// upper components' functions when the program is loaded, before `main` and
// before any mode or test reaches the component, as engine_links.cpp does
// for the engine. See startup/README.md ("Layering").

// ---------------------------------------------------------------------------
// The storage road and the SAN floor beneath it: each lower folder's vector
// of calls up the floors, filled with the upper components' own functions.
// ---------------------------------------------------------------------------

#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "library/mm.h"
#include "node/nd.h"
#include "node/sf.h"
#include "recovery/rvx.h"
#include "san/na.h"
#include "sequential/as.h"
#include "storage/ss.h"

namespace {

static_assert(static_cast<int>(ADM_NODE_NOT_REGISTERED) == NA_NODE_NOT_REGISTERED,
              "the SAN component compares the node registry's answer");

// The kind of a registered node, from its attributes.
int NodeKind(tmTxnDesc* transaction, const char* nodeName, int32_t* kind) {
  NodeAttributes node{};
  const int rc = admGetNodeAttrs(transaction, nodeName, &node);
  if (rc == 0 && kind != nullptr) *kind = node.nodeKind;
  return rc;
}

void LinkRoad() {
  const SsCatalogueCalls storage = {
      .imDeleteObject = imDeleteObject,
      .ndSendMediaMount = ndSendMediaMount,
  };
  ssSetCatalogueCalls(&storage);
  const AsNodeCalls sequential = {
      .ndSendMediaMount = ndSendMediaMount,
      .sfGetCurAttribP = sfGetCurAttribP,
  };
  asSetNodeCalls(&sequential);
  const IcCatalogueCalls backup = {.imAuditExistsObject = imAuditExistsObject};
  icSetCatalogueCalls(&backup);
  const PvrRecoveryCalls device = {
      .rvxPrFormatFloat = rvxPrFormatFloat,
      .RvxInitSQL = RvxInitSQL,
      .rvxSetRVXcheckLabel = rvxSetRVXcheckLabel,
  };
  pvrSetRecoveryCalls(&device);
  const MmOffsiteCalls library = {
      .ormChkFullNameSpec = ormChkFullNameSpec,
      .ormOpenQueryVolume = ormOpenQueryVolume,
      .ormGetCurCpVolState = ormGetCurCpVolState,
      .ormAddVolToSingleStgVolList = ormAddVolToSingleStgVolList,
      .ormAddVolToMultiStgVolList = ormAddVolToMultiStgVolList,
      .ormFreeSingleStgVolList = ormFreeSingleStgVolList,
      .ormFreeMultiStgVolList = ormFreeMultiStgVolList,
      .ormInitCmdInfo = ormInitCmdInfo,
      .ormOpenCmdFile = ormOpenCmdFile,
      .ormCloseCmdFile = ormCloseCmdFile,
      .ormWriteCmd = ormWriteCmd,
  };
  mmSetOffsiteCalls(&library);
  const NaDeviceCalls sanDevice = {
      .pvrTestLib = pvrTestLib,
      .pvrTestDrive = pvrTestDrive,
      .pvrDoesRemoteSupportLib = pvrDoesRemoteSupportLib,
      .pvrValidateDevice = pvrValidateDevice,
      .pvrUpdateLibrary = pvrUpdateLibrary,
      .pvrUpdateDrive = pvrUpdateDrive,
      .pvrUpdateRemoteDrive = pvrUpdateRemoteDrive,
      .pvrGetDriveSerial = pvrGetDriveSerial,
      .pvrGetDriveWWN = pvrGetDriveWWN,
  };
  naSetDeviceCalls(&sanDevice);
  const NaNodeCalls sanNode = {.nodeKind = NodeKind};
  naSetNodeCalls(&sanNode);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

void LinkComponents() { LinkRoad(); }

[[maybe_unused]] const bool componentsLinked = (LinkComponents(), true);

}  // namespace
