// The links of the storage road and the SAN floor to the components above
// them (startup/component_links.cpp), and of every component to dispatch/,
// the start-up and the session manager: each vector is filled when the
// program is loaded, and with a vector emptied every call through it answers
// as a component that is not there, without a crash.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "bitfile/bf.h"
#include "contract/adm_calls.h"
#include "contract/adm.h"
#include "contract/adm_server_rows.h"
#include "contract/admstart.h"
#include "contract/sm_services.h"
#include "contract/sql_catalogue.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_int.h"
#include "device/pvr.h"
#include "device/pvr_calls.h"
#include "device/pvr_devconfig.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "device/pvr_road_calls.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "san/na.h"
#include "san/na_calls.h"
#include "web/ht.h"
#include "san/na_int.h"
#include "sequential/as.h"
#include "sequential/as_calls.h"
#include "sequential/as_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

// The load-time links are in force: these calls answer with the upper
// components' own results, which an empty slot never gives.
TEST(ComponentLinks, LoadedProgramHasTheRoadLinked) {
  // The starting text differs from the expected "3", so a call that leaves the buffer alone fails
  // the comparison below. With no decimals asked for, 2.5 has to come out as 3; a formatter that
  // rounds halves to the even digit would give 2.
  char buffer[64] = "untouched";
  PvrRecoveryFormatFloat(2.5, buffer, 0);
  EXPECT_STREQ(buffer, "3");
  // Starts at -1, which is neither answer the call writes. A full name such as VOL001 must turn it
  // to 1, and the pattern VOL* must then turn the same variable back to 0. The return code is
  // checked beside it because an empty slot also writes 0 here, but returns ORM_FAILED.
  int full = -1;
  EXPECT_EQ(MmsOrmChkFullNameSpec("VOL001", &full), 0);
  EXPECT_EQ(full, 1);
  EXPECT_EQ(MmsOrmChkFullNameSpec("VOL*", &full), 0);
  EXPECT_EQ(full, 0);
  // The parser gets this array together with its size, and the length 5 counts the characters of
  // "SET X" without the terminating zero. Two tokens are expected, SET and X. An empty slot sets
  // the count to 0 and answers ADM_PARSE_BAD_ARGUMENT.
  char line[16];
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  int32_t count = 0;
  EXPECT_EQ(admup::admParseCommand("SET X", 5, line, tokens, values, &count, sizeof line), ADM_PARSE_OK);
  EXPECT_EQ(count, 2);
  // The lookups take the table without a length, so the last entry has to carry DEVSUP_END to stop
  // the search. The braces zero the remaining fields; the search by type needs only devType, and
  // the name is filled in later for the match by name.
  DevSupInfoTable table[2]{};
  table[0].devType = DEVTYPE_LTO;
  table[1].devType = DEVSUP_END;
  // The address is compared, not the contents: the lookup must return the caller's own entry.
  EXPECT_EQ(pvrlib::MmsDevSupFindEntry(DEVTYPE_LTO, table), &table[0]);
  // Up the storage road: the bitfile layer's preemption rule and its answer
  // to a strategy it does not know, storage services' streams, sequential
  // storage's refusal of a volume without a name.
  EXPECT_EQ(AsRoadTestPreemption(1, 5), 1);
  // Strategy 99 is passed through two separate vectors, first that of sequential storage and then
  // that of storage services. Both have to bring back the same BF_INTERNAL, while an emptied
  // vector gives AS_ROAD_ABSENT or SS_ROAD_ABSENT instead. The value of found is not compared,
  // only the return codes are.
  int found = 7;
  EXPECT_EQ(AsRoadExistsSegment(nullptr, "LINKS", 99, 1, 0, 0, &found, nullptr), BF_INTERNAL);
  EXPECT_EQ(SsRoadExistsSegment(nullptr, "LINKS", 99, 1, 0, 0, &found, nullptr), BF_INTERNAL);
  // The 0 is what shows the link here, since the same call through an emptied vector answers 1.
  EXPECT_EQ(AsStoreSdStreamUsedVol(nullptr, "V1"), 0);
  EXPECT_EQ(PvrRoadMakeVolReadOnly(nullptr), AS_INTERNAL);
  // The match by name needs these two fields. The three letters of "lto" just reach minAbbrev 3,
  // and they have to match "LTO" although the case differs. The call then returns 1 and puts the
  // entry's type into matched.
  std::strcpy(table[0].name, "LTO");
  table[0].minAbbrev = 3;
  int matched = -1;
  EXPECT_EQ(pvrlib::MmsDevSupMatchDevType("lto", &matched, table), 1);
  EXPECT_EQ(matched, DEVTYPE_LTO);
  // The library manager's own checks and translations, and the device
  // administration's writer of a class line (a class row without attributes
  // has no line).
  EXPECT_EQ(pvrlib::MmsIsValidLibName("LIB1"), 1);
  // Zero goes in and zero comes out only while the library manager is linked; an empty slot turns
  // the same 0 into 145.
  EXPECT_EQ(pvrlib::MmsTranslateNaRc(0), 0);
  // Both structures start zeroed, and the null arguments are accepted on this path. The answer 0
  // differs from the 21 that an emptied vector gives for the same arguments.
  DevClassQuery query{};
  HiLo64 written{0, 0};
  EXPECT_EQ(pvrcfg::pvrWriteDevClass(nullptr, &query, nullptr, &written), 0);
}

// Every call through emptied vectors, with the answer its header promises.
// Runs in a child process, so the emptied vectors never reach another test.
int EmptySlotFailures() {
  // Passing null empties a vector, and nothing in this function fills it again. All of these lines
  // must run before the table of cases below, because the calls are made while that table is being
  // initialised. A vector left out here would send its rows to the real component, with the null
  // arguments they carry.
  ssSetCatalogueCalls(nullptr);
  ssSetRoadCalls(nullptr);
  asSetNodeCalls(nullptr);
  asSetRoadCalls(nullptr);
  asSetStorageCalls(nullptr);
  icSetCatalogueCalls(nullptr);
  pvrSetRecoveryCalls(nullptr);
  pvrSetRoadCalls(nullptr);
  mmSetOffsiteCalls(nullptr);
  naSetDeviceCalls(nullptr);
  naSetNodeCalls(nullptr);
  naSetLibraryCalls(nullptr);
  htSetTcpCalls(nullptr);
  admSetUpperCalls(nullptr);
  pvrSetServerCalls(nullptr);
  pvrSetLibraryCalls(nullptr);
  pvrSetDevconfigCalls(nullptr);
  mmSetDeviceAdminCalls(nullptr);

  // The variables that have a row of their own start at a value that row does not expect. For
  // example exists, full, found, got and count32 start at 7 and are expected to become 0, so a
  // call that forgets to write its result is noticed.
  int exists = 7, libType = 7, full = 7, state = 0, count = 0, committed = 0;
  int32_t reply = 0, kind = 0, count32 = 7;
  // Here used goes the other way: it starts at 0 and must become 1. An absent component therefore
  // reports the volume as used, besides answering PVR_ROAD_ABSENT.
  int got = 7, found = 7, used = 0;
  uint32_t volumeId = 0;
  // The writer of library lines must leave this count alone, so its row expects the 7 to remain.
  // The row sets it to 7 again just before the call.
  uint64_t bytes = 7;
  int32_t classId = 7;
  // One drive line is put in beforehand so that the row after pvrProcessDevconfig has something to
  // check. The unlinked call answers 1 and must also clear the kept lines, taking the size from 1
  // to 0. Starting from an empty list, a size of 0 would prove nothing.
  PvrDevconfigKept kept;
  kept.lines[PVR_KEPT_DRIVE].push_back("DEFINE DRIVE LIB D1\n");
  // The table does hold an LTO entry, so a linked lookup by type would find it. The null expected
  // in the row below can thus come only from the empty slot.
  DevSupInfoTable table[2]{};
  table[0].devType = DEVTYPE_LTO;
  table[1].devType = DEVSUP_END;
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  // This buffer is handed to many of the calls below, among them the parser, the drive serial and
  // WWN calls and the session read. It is compared with "kept" only once, after the table, so that
  // one check covers all of them. The parser's row passes 68, which must stay equal to the array's
  // size.
  char text[68] = "kept";
  tmTxnDesc* txn = nullptr;
  OrmStgVolList list{};
  DevClassQuery query{};
  HiLo64 written{0, 0};
  pvrMountDesc* waited = nullptr;
  void* description = nullptr;
  CommandFileDescriptor info;
  // The pattern makes fd something other than -1 and lockTxn something other than null. The check
  // after MmsOrmInitCmdInfo can then pass only if those fields were really set. Until that call
  // the descriptor holds no usable values, yet the open and write rows receive it and must fail
  // without relying on it.
  std::memset(&info, 0x5a, sizeof info);

  // One row per answer. The first field is the label printed on a mismatch, and a label with a
  // star, such as "pvrTestLib *exists", checks what the call of a row above wrote through a
  // pointer.
  struct Case {
    const char* call;
    int answer;
    int expected;
  };
  // C++ evaluates a braced list from left to right, so a row may read what an earlier row wrote;
  // keep each pair in this order. Where a variable was already used, a comma expression resets it
  // first: exists is 0 after pvrTestLib and is put back to 7 before pvrTestDrive. Calls returning
  // nothing are written as (call, 0) and only have to come back. Pointers are reduced to 0 for
  // null and 1 otherwise.
  const Case cases[] = {
      {"imDeleteObject", SsCatalogueDeleteObject(&txn, 1, 1, 0, &count, 0, &committed), 19},
      {"storage ndSendMediaMount", SsCatalogueSendMediaMount(nullptr, "V1", "", 0, &reply), -1},
      {"bfAuditDB", SsRoadAuditDB("AUDIT", nullptr), SS_ROAD_ABSENT},
      {"bfExistsSegment", SsRoadExistsSegment(nullptr, "AUDIT", 1, 1, 0, 0, &exists, nullptr), SS_ROAD_ABSENT},
      {"bfTestVolRestoreInProg", SsRoadTestVolRestoreInProg(1, 1), 0},
      {"icIsVolumeUsed", SsRoadIsVolumeUsed(nullptr, "V1", &exists), SS_ROAD_ABSENT},
      {"icDevClassInVolHist", SsRoadDevClassInVolHist(nullptr, "CLASS", &exists), SS_ROAD_ABSENT},
      {"MmsWriteLibs", SsRoadWriteLibs(nullptr, nullptr, nullptr), SS_ROAD_ABSENT},
      {"MmsWriteDrives", SsRoadWriteDrives(nullptr, nullptr, nullptr), SS_ROAD_ABSENT},
      {"MmsWriteLibInventory", SsRoadWriteLibInventory(nullptr, nullptr, nullptr), SS_ROAD_ABSENT},
      {"sequential ndSendMediaMount", AsNodeSendMediaMount(nullptr, "V1", "", 0, &reply), -1},
      {"sfGetCurAttribP", AsNodeGetCurAttribP() == nullptr ? 0 : 1, 0},
      {"sequential bfExistsSegment", AsRoadExistsSegment(nullptr, "AUDIT", 1, 1, 0, 0, &exists, nullptr),
       AS_ROAD_ABSENT},
      {"bfVolumeHoldsBitfiles", AsRoadVolumeHoldsBitfiles(nullptr, 1, AS_BITFILE_STRATEGY_SEQ), AS_ROAD_ABSENT},
      {"bfTestPreemption", AsRoadTestPreemption(1, 2), 0},
      {"bfExtendIncludeList", AsRoadExtendIncludeList(nullptr, nullptr, nullptr, nullptr, nullptr, 1),
       AS_ROAD_ABSENT},
      {"bfRefreshIncludeList", AsRoadRefreshIncludeList(nullptr, nullptr, nullptr, 1), AS_ROAD_ABSENT},
      {"bfResetBackupOptimization", AsRoadResetBackupOptimization(nullptr, 1, 0), AS_ROAD_ABSENT},
      {"icAddNewStgVol", AsRoadAddNewStgVol(nullptr, "V1", "CLASS", PackedDate{}), AS_ROAD_ABSENT},
      {"icAddDeletedStgVol", AsRoadAddDeletedStgVol(nullptr, "V1", "CLASS", PackedDate{}), AS_ROAD_ABSENT},
      {"icAddReusedStgVol", AsRoadAddReusedStgVol(nullptr, "V1", "CLASS", PackedDate{}), AS_ROAD_ABSENT},
      {"sequential icIsVolumeUsed", AsRoadIsVolumeUsed(nullptr, "V1", &exists), AS_ROAD_ABSENT},
      {"icRefreshHistoryFiles", (AsRoadRefreshHistoryFiles(), 0), 0},
      {"ScsiFixOpticalInfo", AsRoadFixOpticalInfo(nullptr, "CLASS", nullptr), AS_ROAD_ABSENT},
      {"SsFindPool", AsStoreFindPool(1) == nullptr ? 0 : 1, 0},
      {"SsParticipateXfer", AsStoreParticipateXfer(nullptr) == nullptr ? 0 : 1, 0},
      {"SsTestVol", AsStoreTestVol(nullptr, "V1", &reply, nullptr, nullptr), AS_ROAD_ABSENT},
      {"SsAssignVolId", AsStoreAssignVolId(&volumeId), AS_ROAD_ABSENT},
      {"SsAddSegment", AsStoreAddSegment(nullptr, 1, 0, 0, HiLo64{}), AS_ROAD_ABSENT},
      {"ssSdStreamUsedVol", AsStoreSdStreamUsedVol(nullptr, "V1"), 1},
      {"SsSendMediaMount", AsStoreSendMediaMount(nullptr, 1, 0, 0, &reply), 267},
      {"SsSendVolEvent", (AsStoreSendVolEvent(nullptr, 3, "V1", 0), 0), 0},
      {"imAuditExistsObject", IcCatalogueExistsObject(nullptr, 1, nullptr, &exists), 19},
      {"RvxInitSQL", PvrRecoveryInitSQL(), -1},
      {"asMakeVolReadOnly", PvrRoadMakeVolReadOnly("V1"), PVR_ROAD_ABSENT},
      {"asMakeVolUnavailable", PvrRoadMakeVolUnavailable(1), PVR_ROAD_ABSENT},
      {"asRemoveVol", (PvrRoadRemoveVol("V1"), 0), 0},
      {"asNotifyMPAgent", (PvrRoadNotifyMPAgent(), 0), 0},
      {"ssGetVolId", PvrRoadGetVolId(nullptr, "V1", &reply), PVR_ROAD_ABSENT},
      {"ssGetVolListForDevClass", PvrRoadGetVolListForDevClass(nullptr, nullptr, 0, nullptr), PVR_ROAD_ABSENT},
      {"icGetVolListForDevClass", PvrRoadGetHistoryVolListForDevClass(nullptr, nullptr, 0, nullptr),
       PVR_ROAD_ABSENT},
      {"device icIsVolumeUsed", (used = 0, PvrRoadIsVolumeUsed(nullptr, "V1", &used)), PVR_ROAD_ABSENT},
      {"device icIsVolumeUsed *used", used, 1},
      {"rvxSetRVXcheckLabel", PvrRecoverySetCheckLabel(nullptr, 1), 7},
      {"ormChkFullNameSpec", MmsOrmChkFullNameSpec("VOL001", &full), ORM_FAILED},
      {"ormChkFullNameSpec *full", full, 0},
      {"ormOpenQueryVolume", MmsOrmOpenQueryVolume(nullptr, nullptr, "*", "*"), ORM_FAILED},
      {"ormGetCurCpVolState", MmsOrmGetCurCpVolState(nullptr, nullptr, nullptr, nullptr, &state, nullptr), ORM_FAILED},
      {"ormAddVolToSingleStgVolList", MmsOrmAddVolToSingleStgVolList(&list, "V1"), ORM_FAILED},
      {"ormAddVolToMultiStgVolList", MmsOrmAddVolToMultiStgVolList(&list, nullptr, "LIB"), ORM_FAILED},
      {"ormOpenCmdFile", MmsOrmOpenCmdFile(nullptr, "cmds", &info, "exec.cmds.media", "MOVE MEDIA"),
       ORM_FILE_OPEN_FAILED},
      {"ormWriteCmd", MmsOrmWriteCmd("CHECKOUT &VOL", "V1", "", &info, nullptr, ".BFS", nullptr), ORM_WRITE_FAILED},
      {"pvrTestLib", NaPvrTestLib(nullptr, "LIB", &exists, &libType), -1},
      {"pvrTestLib *exists", exists, 0},
      {"pvrTestDrive", (exists = 7, NaPvrTestDrive(nullptr, "LIB", "DRV", &exists)), -1},
      {"pvrTestDrive *exists", exists, 0},
      {"pvrDoesRemoteSupportLib", NaPvrDoesRemoteSupportLib(nullptr, "LIB", NA_DEST_DRIVE), 0},
      {"pvrValidateDevice", NaPvrValidateDevice(nullptr, "DRV", NA_DEST_DRIVE, "DM", 1, NA_DM_NAS, text), -1},
      {"pvrUpdateLibrary", NaPvrUpdateLibrary(nullptr, nullptr, nullptr, "LIB", "DM", 0, 0, "/dev/lb0"), -1},
      {"pvrUpdateDrive", NaPvrUpdateDrive(nullptr, nullptr, nullptr, "LIB", "DRV", "/dev/mt0"), -1},
      {"pvrUpdateRemoteDrive", NaPvrUpdateRemoteDrive(nullptr, nullptr, "LIB", "DRV", "DM", NA_DM_NAS, "rst0"), -1},
      {"pvrGetDriveSerial", NaPvrGetDriveSerial(nullptr, "LIB", "DRV", text), -1},
      {"pvrGetDriveWWN", NaPvrGetDriveWWN(nullptr, "LIB", "DRV", text), -1},
      {"nodeKind", NaNodeKind(nullptr, "NAS1", &kind), -1},
      {"MmsAskManagerForPath", naAskManagerForPath("SRV", "AGENT", "LIB", &found), NA_MANAGER_NO_SESSION},
      {"MmsAskManagerForPath *found", found, 0},
      {"tcpPeerClosed", htTcpPeerClosed(CommMethodVector{}), 0},
      {"psTcpSetMode", htTcpSetMode(nullptr, "HTTP") == nullptr ? 0 : 1, 0},
      {"admHalting", admup::admHalting(), 0},
      {"admAuthSystem", admup::admAuthSystem(nullptr), 14},
      {"admAuthStorage", admup::admAuthStorage(nullptr, "ADMIN", "POOL"), 14},
      {"MissingArgument", admup::MissingArgument(nullptr), RC_SYNTAX},
      {"admParseCommand", admup::admParseCommand("SET X", 5, text, tokens, values, &count32, 68),
       ADM_PARSE_BAD_ARGUMENT},
      {"admParseCommand *count", count32, 0},
      {"admProcessSetServerName", admup::admProcessSetServerName(nullptr), 14},
      {"admSaveServerIdentity", admup::admSaveServerIdentity(nullptr), 14},
      {"AdmEncryptPassword", admup::AdmEncryptPassword(1, nullptr, 0, 0, nullptr), -1},
      {"snmpTrap", admup::snmpTrap(0, nullptr), -1},
      {"smServOpenVolume", pvr::ServSessions().openVolume("V1", "S", 0, 0, 0, 1, "", "", "", 0, 0) == nullptr ? 0 : 1,
       0},
      {"smServRead", pvr::ServSessions().read(nullptr, text, 1, &got), 7},
      {"smServRead *bytesRead", got, 0},
      {"smServClose", pvr::ServSessions().close(nullptr), 0},
      {"MmsMountVolume", pvrlib::MmsMountVolume(text, "POOL", nullptr, nullptr), 21},
      {"MmsDismountVolume", pvrlib::MmsDismountVolume(nullptr, "V1", nullptr), 21},
      {"MmsDeleteVolume", pvrlib::MmsDeleteVolume("LIB", "V1"), 145},
      {"MmsLogBytesProcessed", pvrlib::MmsLogBytesProcessed(nullptr, 1), 0},
      {"MmsGetDriveString", std::strcmp(pvrlib::MmsGetDriveString(nullptr), ""), 0},
      {"MmsDevSupFindEntry", pvrlib::MmsDevSupFindEntry(DEVTYPE_LTO, table) == nullptr ? 0 : 1, 0},
      {"MmsDevSupMatchDevType", pvrlib::MmsDevSupMatchDevType("lto", &kind, table), 0},
      {"MmsInitPart1", pvrlib::MmsInitPart1(0), 0},
      {"MmsInstall", pvrlib::MmsInstall(nullptr), 0},
      {"MmsWriteLibs", (bytes = 7, pvrlib::MmsWriteLibs(nullptr, nullptr, &bytes)), 0},
      {"MmsWriteLibs *byteCount", static_cast<int>(bytes), 7},
      {"MmsTestLibraryAutomated", pvrlib::MmsTestLibraryAutomated("LIB"), 0},
      {"MmsServerInUse", pvrlib::MmsServerInUse("SRV"), 0},
      {"MmsReserveLibVolume", pvrlib::MmsReserveLibVolume("LIB", "V1", 2), 145},
      {"MmsRecordSharedDriveOwner", pvrlib::MmsRecordSharedDriveOwner(nullptr), 0},
      {"MmsTestLibtypeLanfree", pvrlib::MmsTestLibtypeLanfree("LIB", &exists, &libType, &full, &state), 145},
      {"MmsCheckDrivesForMP", pvrlib::MmsCheckDrivesForMP("LIB", DEVTYPE_LTO, &count, &state, nullptr), 145},
      {"MmsCheckAvailableDrives", pvrlib::MmsCheckAvailableDrives("LIB", DEVTYPE_LTO, &count, &state, nullptr), 145},
      {"MmsAcquireDrivePath", pvrlib::MmsAcquireDrivePath(nullptr, nullptr, "SRC", &state, &count, 0, 0), 145},
      {"MmsTakeOverDrive", pvrlib::MmsTakeOverDrive(nullptr, "NEW", 1, 0, "OLD", 1), 145},
      {"MmsStgVolumeExists", pvrlib::MmsStgVolumeExists("V1", &exists), 145},
      {"MmsVolumeHistoryExists", pvrlib::MmsVolumeHistoryExists("V1", &exists), 145},
      {"pvrProcessDevconfig", pvrcfg::pvrProcessDevconfig(nullptr, "devcnfg.out", "", &classId, &kept), 1},
      {"pvrProcessDevconfig kept", static_cast<int>(kept.lines[PVR_KEPT_DRIVE].size()), 0},
      {"pvrWriteDevClass", pvrcfg::pvrWriteDevClass(nullptr, &query, nullptr, &written), 21},
      {"asWaitMountPoint", PvrRoadWaitMountPoint("V1", 1, nullptr, -1, &waited, 1, nullptr), PVR_ROAD_ABSENT},
      {"asWaitMountPoint *outMp", waited == nullptr ? 0 : 1, 0},
      {"MmsFindLibDesc", pvrlib::MmsFindLibDesc("LIB", 0) == nullptr ? 0 : 1, 0},
      {"MmsFindDriveDesc", pvrlib::MmsFindDriveDesc("LIB", "DRV") == nullptr ? 0 : 1, 0},
      {"MmsAcquireDriveList", pvrlib::MmsAcquireDriveList("LIB"), 145},
      {"MmsIsValidLibName", pvrlib::MmsIsValidLibName("LIB1"), 0},
      {"MmsIsLibraryTypeShared", pvrlib::MmsIsLibraryTypeShared("LIB", &state, text), 145},
      {"MmsTestAnyDriveMap", pvrlib::MmsTestAnyDriveMap(nullptr, "AGENT", "LIB", &found), 145},
      {"MmsUpdateLibtypeSharedCache", pvrlib::MmsUpdateLibtypeSharedCache("LIB"), 145},
      {"smLibraryServOpen", pvrlib::smLibraryServOpen(nullptr, "MANAGER"), 145},
      {"smQueryLibraryPath", pvrlib::smQueryLibraryPath(nullptr, "LIB", &count32, "AGENT"), 145},
      {"MmsRemountVolume", pvrlib::MmsRemountVolume("V1", 0, 0, 0, 0, nullptr, nullptr), 21},
      {"MmsUpdateLib", pvrlib::MmsUpdateLib(nullptr, nullptr, nullptr, "LIB", nullptr, 0, nullptr, 0), 145},
      {"MmsUpdateDrive", pvrlib::MmsUpdateDrive(nullptr, nullptr, nullptr, "LIB", "DRV", "/dev/mt0", 65535), 145},
      {"PvrTranslateResult", pvrlib::PvrTranslateResult(nullptr, 132, "LIB", "DRV", 0), 132},
      {"FlagPrepareDrive", pvrlib::FlagPrepareDrive(nullptr, 0, nullptr, "V1", 1), 145},
      {"MmsTranslateNaRc", pvrlib::MmsTranslateNaRc(0), 145},
      {"ShareChangeMpStatus", pvrlib::ShareChangeMpStatus(4, nullptr), 145},
      {"MmsQuerySharedLibrary", pvrlib::MmsQuerySharedLibrary("LIB", &description), 145},
      {"MmsQuerySharedLibDrives", pvrlib::MmsQuerySharedLibDrives("LIB", &description), 145},
      {"MmsQuerySharedLibVols", pvrlib::MmsQuerySharedLibVols("LIB", "V1", &description), 145},
      {"MmsQuerySharedLibVols *list", description == nullptr ? 0 : 1, 0},
      {"MmsAcquireSharedLibVol", pvrlib::MmsAcquireSharedLibVol("LIB", "V1", "AGENT"), 145},
      {"MmsCheckSharedLibVolOwner", pvrlib::MmsCheckSharedLibVolOwner("LIB", "V1", "AGENT"), 145},
      {"MmsCheckSharedDriveOwner", pvrlib::MmsCheckSharedDriveOwner("LIB", "DRV", "AGENT", 1, nullptr), 145},
      {"MmsFreeSharedLibDrives", pvrlib::MmsFreeSharedLibDrives("LIB", "AGENT"), 145},
      {"MmsCheckoutVolume",
       pvrlib::MmsCheckoutVolume(nullptr, "CHECKOUT", "LIB", "V1", 0, 0, 0, 0, &libType, &state, nullptr, nullptr),
       145},
      {"MmsDefineLib", pvrlib::MmsDefineLib(nullptr, "ADMIN", "LIB", nullptr, 1, &state), 145},
      {"MmsDefineDrive", pvrlib::MmsDefineDrive(nullptr, "ADMIN", "LIB", "DRV", nullptr, 1, &state, &libType), 145},
      {"MmsDeleteDrive", pvrlib::MmsDeleteDrive(nullptr, "LIB", "DRV"), 145},
      {"pvrDdt", mmadmin::pvrDdt(1, "LIB", nullptr), RC_NOTAVAILABLE},
  };
  // Mismatches are counted and printed instead of using EXPECT macros, because a failure recorded
  // inside the child process would not reach the parent's results. The loop goes on after a
  // mismatch, so one run names every wrong row.
  int failures = 0;
  for (const Case& c : cases) {
    if (c.answer == c.expected) continue;
    std::fprintf(stderr, "%s answered %d, not %d\n", c.call, c.answer, c.expected);
    ++failures;
  }
  // The calls without an answer: the buffer and the lists stay as they
  // were, the set-up leaves no file open and the close has nothing to do.
  PvrRecoveryFormatFloat(2.5, text, 0);
  // The comma joins the count and the message into a single statement, so both happen only when
  // the text differs.
  if (std::strcmp(text, "kept") != 0) ++failures, std::fprintf(stderr, "rvxPrFormatFloat wrote \"%s\"\n", text);
  // The two calls that add volumes have already failed with ORM_FAILED, so the list is still empty
  // when it is released. The check after the releases therefore covers the adding calls as well.
  MmsOrmFreeSingleStgVolList(&list);
  MmsOrmFreeMultiStgVolList(&list);
  if (list.head != nullptr || list.count != 0) ++failures, std::fprintf(stderr, "a list holds volumes\n");
  // This has to come before the close. It replaces the 0x5a pattern with fd -1 and a null lockTxn,
  // the state in which the descriptor stands for no open file.
  MmsOrmInitCmdInfo(&info, 255, 1);
  if (info.fd != -1 || info.lockTxn != nullptr) ++failures, std::fprintf(stderr, "the command file looks open\n");
  MmsOrmCloseCmdFile(&info);
  // From here to the mutex calls there is nothing to compare. Returning is the whole test: a crash
  // would end the child by a signal or an abnormal status and not with exit code 0.
  pvrlib::MmsReleaseLibVolume("LIB", "V1");
  pvrlib::MmsFreeSharedLibDescription(nullptr);
  pvrlib::OpReqCancelMount(nullptr, "ADMIN");
  pvrlib::MmsLockMutex();
  pvrlib::MmsReleaseDriveList("LIB");
  pvrlib::MmsUnlockMutex();
  char name[72] = "kept";
  // Only the returned text is compared; the content of name itself is not looked at.
  if (std::strcmp(admup::admGetServerName(name), "") != 0) ++failures, std::fprintf(stderr, "a server name\n");
  return failures;
}

// GoogleTest runs suites whose name ends in DeathTest ahead of the others, so the child is started
// before the ordinary tests have run.
TEST(ComponentLinksDeathTest, EmptySlotsAnswerAsForAComponentNotThere) {
  // The explicit exit is required, since a statement that merely returns fails the death test. The
  // count is reduced to 0 or 1 because POSIX systems keep only the low eight bits of an exit
  // status: 256 failures passed on directly would read as 0.
  EXPECT_EXIT(std::exit(EmptySlotFailures() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The floors above the components are handed to them when the program is
// loaded: the command table and the server role's rows of dispatch/, the
// start-up's date check and the session manager's services answer as
// themselves.
TEST(ComponentLinks, LoadedProgramHasTheUpperFloorsHanded) {
  // Written by admCommandTable along with the returned pointer; it starts at 0 so that the
  // comparison with ADM_COMMAND_ROWS depends on the call.
  int rows = 0;
  const AdmCommandRow* table = admCommandTable(&rows);
  // ASSERT and not EXPECT, because table[0] is read below and a null table would crash the test
  // program instead of failing this test.
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(rows, ADM_COMMAND_ROWS);
  EXPECT_STREQ(table[0].verb, "ACTIVATE");
  char name[ADM_COMMAND_NAME_SIZE] = "";
  // Abbreviated words in lower case must resolve to the full command: "def" and "libr" become
  // "DEFINE LIBRARY". Through an emptied record even the full words give -1 and the name is not
  // written.
  EXPECT_EQ(admResolveServerRoleCommand("def", "libr", name), 0);
  EXPECT_STREQ(name, "DEFINE LIBRARY");
  EXPECT_EQ(admIsServerNameText("SERVER_1"), 1);
  // All 64 bits are set, so the capability is present whichever bit its number selects. The same
  // array is used with the emptied services, where the answer must be 0 all the same.
  const unsigned char caps[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(smHasCapability(caps, 1), 1);
}

// Every call of the upper floors' records emptied, with the answer of a floor
// that is not there. In a child process, as above.
int EmptyUpperFailures() {
  // These three records replace the tables of dispatch/, the start-up calls and the session
  // manager's services. They are emptied before any call below and are not put back, which is why
  // this function too may run only in a child.
  admSetDispatchTables(nullptr);
  admSetStartCalls(nullptr);
  smSetServices(nullptr);

  // The 7 in rows and valid must be replaced by 0, as their own rows check. The 7 in id is not
  // compared; it only gives two of the calls a place to write.
  int rows = 7, valid = 7, count = 7;
  int32_t id = 7;
  // Year 1 and hour 1 are not the expected fallback, so the rows for year 2000 and hour 0 pass
  // only if AdmSQLCatalogueTime wrote both structures.
  GcDate date{1, 1, 1};
  GcTime time{1, 1, 1, 1};
  // Shared by admResolveServerRoleCommand and admGetURLForServer. Neither may touch it when its
  // record is empty, and the comparison after the loop checks both at once.
  char name[ADM_COMMAND_NAME_SIZE] = "kept";
  SmServSess* outbound = nullptr;
  const unsigned char caps[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // These calls return nothing, so they stand outside the table. The first must run before the
  // table is built, because two rows read the date and time it fills in; the others only have to
  // return, even with null arguments.
  AdmSQLCatalogueTime(&date, &time);
  smDispatchSession(nullptr, nullptr);
  smLockAccounting();
  smUnlockAccounting();
  admServerDefinitionChanged("OTHER");

  // The answers are long here, so the message below prints them with %ld; change the type and the
  // format together.
  struct Case {
    const char* call;
    long answer;
    long expected;
  };
  // The order of rows matters as in the table above: rows, valid and outbound are each read in the
  // row after the call that receives their address.
  const Case cases[] = {
      {"admCommandTable", admCommandTable(&rows) == nullptr ? 0 : 1, 0},
      {"admCommandTable rows", rows, 0},
      {"admServerRoleRow", admServerRoleRow(nullptr) == nullptr ? 0 : 1, 0},
      {"admResolveServerRoleCommand", admResolveServerRoleCommand("DEFINE", "LIBRARY", name), -1},
      {"admSQLGetDbPointer", admSQLGetDbPointer() == nullptr ? 0 : 1, 0},
      {"AdmSQLCatalogueTime year", date.year, 2000},
      {"AdmSQLCatalogueTime hour", time.hour, 0},
      {"admCheckServerDate", admCheckServerDate(&valid), -1},
      {"admCheckServerDate *dateValid", valid, 0},
      {"smGetMaxSess", smGetMaxSess(&id), 1},
      {"smHasCapability", smHasCapability(caps, 1), 0},
      {"admIsServerNameText", admIsServerNameText("SERVER_1"), 0},
      {"admOpenServer", admOpenServer("OTHER", &id, nullptr, nullptr, nullptr), 26},
      {"admServerOpenCount", admServerOpenCount("OTHER"), 0},
      {"admGetDbServerName", admGetDbServerName() == nullptr ? 0 : 1, 0},
      {"smServOpenOutbound", smServOpenOutbound(&outbound, "OTHER", "ME", "PW", 3, nullptr, "", "", ""), 2},
      {"smServOpenOutbound *out", outbound == nullptr ? 0 : 1, 0},
      {"smOutBoundIsSupported", smOutBoundIsSupported(1), 0},
      {"smCancelSessionNum", smCancelSessionNum(nullptr, 1), 4},
      {"smBeginAuditVol", smBeginAuditVol(0) == nullptr ? 0 : 1, 0},
      {"smGetMountCount", (count = smGetMountCount("NODE", 1)), 0},
      {"SmAuthenticate", SmAuthenticate(nullptr, "NODE", 1, "PW", 2), SM_AUTH_ERROR},
      {"smWaitForInitialization", smWaitForInitialization(), SM_SERVICE_ABSENT},
      {"smBeginPasswordCheck", smBeginPasswordCheck(SM_CHECK_NODE, "NODE"), 1},
      {"admGetURLForServer", admGetURLForServer("OTHER", name, sizeof name), 26},
  };
  int failures = 0;
  for (const Case& c : cases) {
    if (c.answer == c.expected) continue;
    std::fprintf(stderr, "%s answered %ld, not %ld\n", c.call, c.answer, c.expected);
    ++failures;
  }
  // A changed name counts as one failure, whichever of the two calls wrote it.
  if (std::strcmp(name, "kept") != 0) ++failures, std::fprintf(stderr, "the command name became \"%s\"\n", name);
  return failures;
}

TEST(ComponentLinksDeathTest, EmptyUpperFloorsAnswerAsNotThere) {
  // As with the lower vectors, the exit code alone carries the verdict to the parent, and the
  // messages on stderr tell which rows differed.
  EXPECT_EXIT(std::exit(EmptyUpperFailures() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
