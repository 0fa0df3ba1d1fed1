// The links of the lower floors of the components to the floors above them.
// A folder of the storage road (storage/, sequential/, device/, library/,
// bitfile/, dbbackup/) and the floors beneath it (san/, table/) call a
// component above their own floor only through a vector of calls that they
// declare in their public header; this file fills each vector with the
// upper components' functions when the program is loaded, before `main` and
// before any mode or test reaches the component, as engine_links.cpp does
// for the engine. It also hands the components what the floors above them
// offer by name: the tables and handlers of dispatch/ and the start-up's
// date check. See startup/README.md ("Layering").
#include "bitfile/bf.h"
#include "contract/adm_calls.h"
#include "contract/el.h"
#include "contract/sm_outbound.h"
#include "contract/snmp.h"
#include "bitfile/bf_catalogue_calls.h"
#include "bitfile/bf_copyctl.h"
#include "contract/admstart.h"
#include "dbbackup/ic.h"
#include "devadmin/devadmin.h"
#include "device/ps_ext.h"
#include "device/pvr.h"
#include "device/pvr_calls.h"
#include "device/pvr_road_calls.h"
#include "dispatch/dispatch.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_objset.h"
#include "inventory/im_restore.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "library/mm.h"
#include "library/mms_cmd.h"
#include "node/nd.h"
#include "node/sf.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "san/na.h"
#include "san/na_calls.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"
#include "sequential/as_calls.h"
#include "server/defverbs.h"
#include "startup/server_start_int.h"
#include "storage/ss.h"
#include "storage/ss_records.h"
#include "storage/ss_stream.h"
#include "table/smbf.h"
#include "table/tb.h"
#include "contract/sm.h"
#include "verb/vb.h"
#include "web/ht.h"

// Wires the floors together at load time: the initialiser of `componentsLinked`, at the end, runs
// `LinkComponents`, whose link functions fill vectors with function addresses and pass them to the
// lower components' setters. After that, an upward call from a lower floor goes through a pointer
// in its vector to the function named here. The assertions come first because results, session
// types and sizes cross those vectors as plain numbers, and the floors beneath declare their own
// constants for them. No link function reads what another has set, so each can be changed by
// itself.
static_assert(tb::TB_RETRIEVE_SESSION == BF_SESSION_RETRIEVE, "the retrieve's bitfile session type");
// A lower floor keeps its own copy of a limit because it does not call on the headers above it;
// this file includes both headers and so can compare them. If the two lengths differed, a name
// handed over by `pmGetDomainName` could be longer than the table layer allows for, and nothing at
// the call would show it.
static_assert(tb::TB_DOMAIN_NAME_MAX == PM_NAME_MAX, "a policy domain's name");
// The table layer gets this answer through a function pointer and knows it only by its number. A
// renumbering in the policy component therefore has to stop the build here, or the answer would be
// taken for a different result.
static_assert(tb::TB_DOMAIN_NO_MEMORY == PM_NO_MEMORY, "the policy cache's answer to a count it cannot keep");
// `IM_INTERNAL` is tied to two copies, this one and `BF_CATALOGUE_ABSENT` below. Whoever renumbers
// it has to change both before the program builds again.
static_assert(tb::TB_INVENTORY_ABSENT == IM_INTERNAL, "the inventory's answer to a change it cannot apply");
// The sizes must be equal, not merely large enough: a retrieve order that grows or shrinks in the
// bitfile layer fails here until the memo's size follows it.
static_assert(SmRemoteMemo::kOrderSize == BF_RTRV_ORDER_SIZE, "the remote memo holds one retrieve order");
// Both halves must hold, and the one message serves for either, so when it appears compare the
// not-found pair as well as the absent pair.
static_assert(BF_CATALOGUE_NOT_FOUND == IM_NOT_FOUND && BF_CATALOGUE_ABSENT == IM_INTERNAL,
              "bitfile services compare the inventory's results");
static_assert(AS_BITFILE_STRATEGY_SEQ == BF_STRATEGY_SEQUENTIAL && AS_BITFILE_LOG_FULL == BF_LOG_FULL,
              "sequential storage passes and compares the bitfile layer's codes");
static_assert(AS_STORAGE_POOL_NOT_FOUND == SS_POOL_NOT_FOUND, "sequential storage answers storage's unknown pool");
// The cast brings the registry's enumerator to a plain int for the comparison. The SAN floor
// depends on this equality because `NodeKind` below returns the registry's result untranslated: an
// unregistered node yields `ADM_NODE_NOT_REGISTERED`, and the SAN code sees that same number as
// `NA_NODE_NOT_REGISTERED`.
static_assert(static_cast<int>(ADM_NODE_NOT_REGISTERED) == NA_NODE_NOT_REGISTERED,
              "the SAN component compares the node registry's answer");

namespace {

// The table layer's database-server client and session.
void LinkTable() {
  // Designated initialisers must follow the order in which the struct declares its members, so a
  // new entry goes at the matching place and not simply at the end. A function whose signature
  // does not fit its member fails to compile. A member left out does not: without a default of its
  // own it becomes null, so adding a call to the struct means adding its line here too.
  const TbUpperCalls calls = {
      .SmDoDomainDef = SmDoDomainDef,
      .SmDoPolicySetDefEx = SmDoPolicySetDefEx,
      .SmDoMgmtClassDefEx = SmDoMgmtClassDefEx,
      .SmDoCopyGroupDefEx = SmDoCopyGroupDefEx,
      .pmSetLoadServerHandle = pmSetLoadServerHandle,
      .imAssignObjId = imAssignObjId,
      .ssNetAssignVolId = ssNetAssignVolId,
      .ssNetGetStgPoolInfo = ssNetGetStgPoolInfo,
      .ssNetUpdateStgPoolInfo = ssNetUpdateStgPoolInfo,
      .icRefreshHistoryFiles = icRefreshHistoryFiles,
      .pmOpenDomain = pmOpenDomain,
      .pmCloseDomain = pmCloseDomain,
      .pmIncrCount = pmIncrCount,
      .pmDecrCount = pmDecrCount,
      .pmGetDomainName = pmGetDomainName,
      .pmGetDomainIdForOpenDomain = pmGetDomainIdForOpenDomain,
      .smSendDomainStream = smSendDomainStream,
      .bfBeginSession = bfBeginSession,
      .bfEndSession = bfEndSession,
      .bfSetAggregateSize = bfSetAggregateSize,
      .bfSetKeepMP = bfSetKeepMP,
      .bfRegisterEventFunc = bfRegisterEventFunc,
      .bfGetRtrvOrder = bfGetRtrvOrder,
      .bfGetRtrvOrderKept = bfGetRtrvOrderKept,
      .bfEndRtrvOrderTxn = bfEndRtrvOrderTxn,
      .ssGetVolPoolId = ssGetVolPoolId,
      .ssLANFreePathtoPool = ssLANFreePathtoPool,
      .NdDoObjRtrv = NdDoObjRtrv,
      .imServeNqrWait = imServeNqrWait,
      .MmsFreeRestartedClientDrives = MmsFreeRestartedClientDrives,
      .imServeInventoryChange = imServeInventoryChange,
  };
  tbSetUpperCalls(&calls);
}

// Bitfile services: the inventory, its maintenance and the node records.
void LinkBitfile() {
  // Some functions appear in more than one vector, since each lower component has its own:
  // `imAssignObjId` is also in the table layer's, `imDeleteObject` in storage's and
  // `imAuditExistsObject` in the backup component's. Replacing such a function means changing each
  // place, or the floors would call different ones.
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

// The storage road and the SAN floor beneath it.
// The kind of a registered node, from its attributes.
int NodeKind(tmTxnDesc* transaction, const char* nodeName, int32_t* kind) {
  // The braces clear the whole record first, so no field is indeterminate if the registry fills
  // only part of it.
  NodeAttributes node{};
  const int rc = admGetNodeAttrs(transaction, nodeName, &node);
  // The kind is written only on success, and a caller that passes null learns just whether the
  // lookup succeeded. On any other result `*kind` keeps its earlier value, so the caller must test
  // the return code before reading it.
  if (rc == 0 && kind != nullptr) *kind = node.nodeKind;
  return rc;
}

// Serves several components in turn: storage, sequential storage, database backup, the device
// layer, the library manager and the SAN floor. A component that calls several upper floors has
// one vector and one setter for each group of calls, so a new call belongs in the group that
// already reaches its provider.
void LinkRoad() {
  const SsCatalogueCalls storage = {
      .imDeleteObject = imDeleteObject,
      .ndSendMediaMount = ndSendMediaMount,
  };
  ssSetCatalogueCalls(&storage);
  // The three `MmsWrite...` functions are also in the device layer's library vector in
  // `LinkDeviceLibrary`; keep the two in step.
  const SsRoadCalls storageRoad = {
      .bfAuditDB = bfAuditDB,
      .bfExistsSegment = bfExistsSegment,
      .bfTestVolRestoreInProg = bfTestVolRestoreInProg,
      .icIsVolumeUsed = icIsVolumeUsed,
      .icDevClassInVolHist = icDevClassInVolHist,
      .MmsWriteLibs = MmsWriteLibs,
      .MmsWriteDrives = MmsWriteDrives,
      .MmsWriteLibInventory = MmsWriteLibInventory,
  };
  ssSetRoadCalls(&storageRoad);
  const AsNodeCalls sequential = {
      .ndSendMediaMount = ndSendMediaMount,
      .sfGetCurAttribP = sfGetCurAttribP,
  };
  asSetNodeCalls(&sequential);
  const AsRoadCalls sequentialRoad = {
      .bfExistsSegment = bfExistsSegment,
      .bfVolumeHoldsBitfiles = bfVolumeHoldsBitfiles,
      .bfTestPreemption = bfTestPreemption,
      .bfExtendIncludeList = bfExtendIncludeList,
      .bfRefreshIncludeList = bfRefreshIncludeList,
      .bfResetBackupOptimization = bfResetBackupOptimization,
      .icAddNewStgVol = icAddNewStgVol,
      .icAddDeletedStgVol = icAddDeletedStgVol,
      .icAddReusedStgVol = icAddReusedStgVol,
      .icIsVolumeUsed = icIsVolumeUsed,
      .icRefreshHistoryFiles = icRefreshHistoryFiles,
      .ScsiFixOpticalInfo = ScsiFixOpticalInfo,
  };
  asSetRoadCalls(&sequentialRoad);
  // Names beginning `Ss` and `ss` stand side by side and the case matters: `SsTestClassId` and
  // `ssTestPoolId` are spelled as their declarations are, and changing the case names another
  // identifier.
  const AsStorageCalls sequentialStorage = {
      .SsFindPool = SsFindPool,
      .SsFindPoolOfTxn = SsFindPoolOfTxn,
      .SsLoadPool = SsLoadPool,
      .SsSWGetAllocCpDesc = SsSWGetAllocCpDesc,
      .SsFindLeasedVol = SsFindLeasedVol,
      .SsParticipateXfer = SsParticipateXfer,
      .SsTestVol = SsTestVol,
      .SsLockVolName = SsLockVolName,
      .SsGetClassName = SsGetClassName,
      .ssGetVolName = ssGetVolName,
      .ssGetVolId = ssGetVolId,
      .ssGetVolPoolId = ssGetVolPoolId,
      .ssGetClassId = ssGetClassId,
      .ssGetMountLimit = ssGetMountLimit,
      .ssGetVolListForDevClass = ssGetVolListForDevClass,
      .SsAssignVolId = SsAssignVolId,
      .SsInsertVolume = SsInsertVolume,
      .SsRemoveVolume = SsRemoveVolume,
      .ssDeleteVolume = ssDeleteVolume,
      .ssTestPoolId = ssTestPoolId,
      .SsTestClassId = SsTestClassId,
      .SsReCreateVolume = SsReCreateVolume,
      .SsAddSegment = SsAddSegment,
      .SsSWAddSegment = SsSWAddSegment,
      .SsDoRepairSegmentsThread = SsDoRepairSegmentsThread,
      .ssSdStreamUsedVol = ssSdStreamUsedVol,
      .SsSendMediaMount = SsSendMediaMount,
      .SsSendMpEvent = SsSendMpEvent,
      .SsSendMountEvent = SsSendMountEvent,
      .SsSendVolEvent = SsSendVolEvent,
      .SsSWCleanupEnv = SsSWCleanupEnv,
  };
  asSetStorageCalls(&sequentialStorage);
  const IcCatalogueCalls backup = {.imAuditExistsObject = imAuditExistsObject};
  icSetCatalogueCalls(&backup);
  const PvrRecoveryCalls device = {
      .rvxPrFormatFloat = rvxPrFormatFloat,
      .RvxInitSQL = RvxInitSQL,
      .rvxSetRVXcheckLabel = rvxSetRVXcheckLabel,
  };
  pvrSetRecoveryCalls(&device);
  // `icIsVolumeUsed` is handed out three times, to storage, to sequential storage and here, so
  // that all three put the question of a volume's use to the same function.
  const PvrRoadCalls deviceRoad = {
      .asMakeVolReadOnly = asMakeVolReadOnly,
      .asMakeVolUnavailable = asMakeVolUnavailable,
      .asRemoveVol = asRemoveVol,
      .asNotifyMPAgent = asNotifyMPAgent,
      .ssGetVolId = ssGetVolId,
      .ssGetVolListForDevClass = ssGetVolListForDevClass,
      .icGetVolListForDevClass = icGetVolListForDevClass,
      .icIsVolumeUsed = icIsVolumeUsed,
      .asWaitMountPoint = asWaitMountPoint,
  };
  pvrSetRoadCalls(&deviceRoad);
  const PvrServerCalls virtualVolumes = {
      .smServOpenVolume = smServOpenVolume,
      .smServReopen = smServReopen,
      .smServGetPos = smServGetPos,
      .smServSetPos = smServSetPos,
      .smServRead = smServRead,
      .smServWrite = smServWrite,
      .smServFlush = smServFlush,
      .smServVolumeObjects = smServVolumeObjects,
      .smServDeleteVolume = smServDeleteVolume,
      .smServCancelRetry = smServCancelRetry,
      .smServClose = smServClose,
  };
  pvrSetServerCalls(&virtualVolumes);
  // The prefix does not tell the floor: these two carry the device layer's `pvr` and are still
  // handed to it as calls through a vector.
  const PvrDevconfigCalls devconfig = {
      .pvrProcessDevconfig = pvrProcessDevconfig,
      .pvrWriteDevClass = pvrWriteDevClass,
  };
  pvrSetDevconfigCalls(&devconfig);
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
  const MmDeviceAdminCalls deviceAdmin = {.pvrDdt = pvrDdt};
  mmSetDeviceAdminCalls(&deviceAdmin);
  // The SAN floor gets three vectors, split by provider: the device functions here, the node
  // lookup and the library manager's path question after it.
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
  // `NodeKind` is the one function in these vectors that is defined in this file. It reduces the
  // registry's `NodeAttributes` to a single integer, so the SAN floor needs neither that type nor
  // `admGetNodeAttrs`.
  const NaNodeCalls sanNode = {.nodeKind = NodeKind};
  naSetNodeCalls(&sanNode);
  const NaLibraryCalls sanLibrary = {.MmsAskManagerForPath = MmsAskManagerForPath};
  naSetLibraryCalls(&sanLibrary);
}

// The device layer's calls of the library manager above the road's other
// floors, all through one vector.
void LinkDeviceLibrary() {
  // Completes the device layer's links; its other vectors are set in `LinkRoad`. Besides the
  // library manager's functions it carries two of the session manager's, `smLibraryServOpen` and
  // `smQueryLibraryPath`.
  const PvrLibraryCalls media = {
      .MmsMountVolume = MmsMountVolume,
      .MmsDismountVolume = MmsDismountVolume,
      .MmsAccessSide = MmsAccessSide,
      .MmsDeleteVolume = MmsDeleteVolume,
      .MmsRejectVolume = MmsRejectVolume,
      .MmsLogBytesProcessed = MmsLogBytesProcessed,
      .MmsGetDriveString = MmsGetDriveString,
      .MmsDevSupFindEntry = MmsDevSupFindEntry,
      .MmsDevSupMatchDevType = MmsDevSupMatchDevType,
      .MmsInitPart1 = MmsInitPart1,
      .MmsInitPart2 = MmsInitPart2,
      .MmsInstall = MmsInstall,
      .MmsWriteLibs = MmsWriteLibs,
      .MmsWriteDrives = MmsWriteDrives,
      .MmsWriteLibInventory = MmsWriteLibInventory,
      .MmsTestLibraryAutomated = MmsTestLibraryAutomated,
      .MmsServerInUse = MmsServerInUse,
      .MmsReserveLibVolume = MmsReserveLibVolume,
      .MmsReleaseLibVolume = MmsReleaseLibVolume,
      .MmsRecordSharedDriveOwner = MmsRecordSharedDriveOwner,
      .MmsTestLibtypeLanfree = MmsTestLibtypeLanfree,
      .MmsCheckDrivesForMP = MmsCheckDrivesForMP,
      .MmsCheckAvailableDrives = MmsCheckAvailableDrives,
      .MmsAcquireDrivePath = MmsAcquireDrivePath,
      .MmsTakeOverDrive = MmsTakeOverDrive,
      .MmsLockMutex = MmsLockMutex,
      .MmsUnlockMutex = MmsUnlockMutex,
      .MmsReleaseDriveList = MmsReleaseDriveList,
      .MmsStgVolumeExists = MmsStgVolumeExists,
      .MmsVolumeHistoryExists = MmsVolumeHistoryExists,
      .MmsFindLibDesc = MmsFindLibDesc,
      .MmsFindDriveDesc = MmsFindDriveDesc,
      .MmsAcquireDriveList = MmsAcquireDriveList,
      .MmsIsValidLibName = MmsIsValidLibName,
      .MmsIsLibraryTypeShared = MmsIsLibraryTypeShared,
      .MmsTestAnyDriveMap = MmsTestAnyDriveMap,
      .MmsUpdateLibtypeSharedCache = MmsUpdateLibtypeSharedCache,
      .smLibraryServOpen = smLibraryServOpen,
      .smQueryLibraryPath = smQueryLibraryPath,
      .MmsRemountVolume = MmsRemountVolume,
      .MmsUpdateLib = MmsUpdateLib,
      .MmsUpdateDrive = MmsUpdateDrive,
      .PvrTranslateResult = PvrTranslateResult,
      .FlagPrepareDrive = FlagPrepareDrive,
      .MmsTranslateNaRc = MmsTranslateNaRc,
      .ShareChangeMpStatus = ShareChangeMpStatus,
      .MmsQuerySharedLibrary = MmsQuerySharedLibrary,
      .MmsQuerySharedLibDrives = MmsQuerySharedLibDrives,
      .MmsFreeSharedLibDescription = MmsFreeSharedLibDescription,
      .MmsQuerySharedLibVols = MmsQuerySharedLibVols,
      .MmsAcquireSharedLibVol = MmsAcquireSharedLibVol,
      .MmsCheckSharedLibVolOwner = MmsCheckSharedLibVolOwner,
      .MmsCheckSharedDriveOwner = MmsCheckSharedDriveOwner,
      .MmsFreeSharedLibDrives = MmsFreeSharedLibDrives,
      .MmsCheckoutVolume = MmsCheckoutVolume,
      .MmsDefineLib = MmsDefineLib,
      .MmsDefineDrive = MmsDefineDrive,
      .MmsDeleteDrive = MmsDeleteDrive,
      .OpReqCancelMount = OpReqCancelMount,
  };
  pvrSetLibraryCalls(&media);
}

// The administration services of the floors beneath the catalogue.
void LinkAdministration() {
  // The three argument complaints live in namespace `adm` and need the qualifier, while the other
  // functions here are global.
  const AdmUpperCalls calls = {
      .admGetServerName = admGetServerName,
      .admHalting = admHalting,
      .admAuthOperator = admAuthOperator,
      .admAuthSystem = admAuthSystem,
      .admAuthStorage = admAuthStorage,
      .MissingArgument = adm::MissingArgument,
      .ExtraArgument = adm::ExtraArgument,
      .InvalidArgument = adm::InvalidArgument,
      .admLogSummary = admLogSummary,
      .admParseCommand = admParseCommand,
      .admProcessSetServerName = admProcessSetServerName,
      .admProcessSetServerPassword = admProcessSetServerPassword,
      .admProcessSetServerHla = admProcessSetServerHla,
      .admProcessSetServerLla = admProcessSetServerLla,
      .admSaveServerIdentity = admSaveServerIdentity,
      .admRestoreServerIdentity = admRestoreServerIdentity,
      .admWipeServerIdentity = admWipeServerIdentity,
      .AdmEncryptPassword = AdmEncryptPassword,
      .elPackExternalEvent = elPackExternalEvent,
      .snmpTrap = snmpTrap,
  };
  admSetUpperCalls(&calls);
}

// The verb transport: the session manager's end of a session.
void LinkVerbs() {
  const VbSessionCalls calls = {.SmAbortSession = SmAbortSession};
  vbSetSessionCalls(&calls);
}

// The dispatch floor's tables and handlers, handed to the command processor,
// the session start and the components that declare SQL tables.
// The web sessions' questions to the session manager's TCP/IP method.
void LinkWeb() {
  const HtTcpCalls tcp = {.tcpRecv = tcpRecv, .tcpPeerClosed = tcpPeerClosed, .psTcpSetMode = psTcpSetMode};
  htSetTcpCalls(&tcp);
}

// Unlike the other link functions it passes data as well as functions: the command table and its
// length.
void LinkDispatch() {
  // `commandTable` and `commandRows` belong together, because a bare pointer does not carry the
  // number of rows. Only the table's address is taken here and no row is read, so the rows'
  // contents do not matter at this point.
  const AdmDispatchTables tables = {
      .commandTable = CommandTable,
      .commandRows = ADM_COMMAND_ROWS,
      .AdmShow = dispatch::AdmShow,
      .admServerRoleRow = dispatch::admServerRoleRow,
      .admResolveServerRoleCommand = dispatch::admResolveServerRoleCommand,
      .admSQLGetDbPointer = dispatch::admSQLGetDbPointer,
      .AdmSQLCatalogueTime = dispatch::AdmSQLCatalogueTime,
      .smDispatchSession = dispatch::smDispatchSession,
  };
  admSetDispatchTables(&tables);
}

// What the start-up offers the components beyond the administration record.
void LinkStartUp() {
  // The member and the function differ in name: a call of `admCheckServerDate` through this vector
  // arrives in `startup::CheckServerDate`.
  const AdmStartCalls calls = {.admCheckServerDate = startup::CheckServerDate};
  admSetStartCalls(&calls);
}

// The single list of what gets linked. A link function that is written but not called here still
// compiles, and its component's vector is then never set.
void LinkComponents() {
  LinkAdministration();
  LinkVerbs();
  LinkTable();
  LinkBitfile();
  LinkRoad();
  LinkDeviceLibrary();
  LinkWeb();
  LinkDispatch();
  LinkStartUp();
}

// `LinkComponents` returns nothing, so the comma expression supplies the `true` that the constant
// needs, and evaluating it makes the calls. Nothing reads the constant, hence the attribute. C++
// sets no order between the load-time initialisers of different source files, `engineLinked` among
// them, so neither the link functions nor the setters they call may rely on another file's having
// run. Since no name here is visible outside, a linker would leave this object out if it were
// taken from a static library on demand; it has to be linked in directly.
[[maybe_unused]] const bool componentsLinked = (LinkComponents(), true);

}  // namespace
