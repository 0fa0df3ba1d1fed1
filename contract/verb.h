// The verbs as every component sees them: their codes, the bounds of the
// values that verb bodies carry in their network forms, and the form of a
// verb's header on a connection. The calls that name, convert, frame, send,
// receive and check verbs are the verb transport's (verb/vb.h, beneath the
// components; verb/README.md): this contract only holds what they and their
// callers agree on.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "contract/sm_desc.h"

// ===========================================================================
// Verb codes, names and network conversions
// ===========================================================================

// Every named verb: X(identifier, code, name shown by SmVerbType). Codes 1 to
// 0xFF travel in byte 2 of the short header (8 never names a verb there: it
// marks the extended header); codes from 0x100 up travel in the code field of
// the extended header and are multiples of 0x100 below 0x40000.
#define SM_NAMED_VERBS(X) \
  X(ArchQryResp1, 0x01, "ArchQryResp1") \
  X(AuthDef1, 0x02, "AuthDef1") \
  X(AuthDel, 0x03, "AuthDel") \
  X(AuthQry, 0x04, "AuthQry") \
  X(AuthQryResp1, 0x05, "AuthQryResp1") \
  X(BackQryResp1, 0x06, "BackQryResp1") \
  X(Data, 0x07, "Data") \
  X(Confirm, 0x09, "Confirm") \
  X(ConfirmResp, 0x0A, "ConfirmResp") \
  X(ArchQryRespEnhanced1, 0x0B, "ArchQryRespEnhanced1") \
  X(BackQryRespEnhanced1, 0x0C, "BackQryRespEnhanced1") \
  X(ArchQryResp, 0x0D, "ArchQryResp") \
  X(BackQryResp, 0x0E, "BackQryResp") \
  X(ArchDescQryResp, 0x0F, "ArchDescQryResp") \
  X(SignOffEnhanced, 0x10, "SignOffEnhanced") \
  X(AuthResult, 0x11, "AuthResult") \
  X(BeginTxn, 0x12, "BeginTxn") \
  X(EndTxn, 0x13, "EndTxn") \
  X(SignOff, 0x14, "SignOff") \
  X(SignOn1, 0x15, "SignOn1") \
  X(SignOnAuth, 0x16, "SignOnAuth") \
  X(SignOnResp1, 0x17, "SignOnResp1") \
  X(Ping, 0x18, "Ping") \
  X(ClientFuncMap1, 0x19, "ClientFuncMap1") \
  X(SignOn, 0x1A, "SignOn") \
  X(SignOnEnhanced, 0x1B, "SignOnEnhanced") \
  X(SignOnResp, 0x1C, "SignOnResp") \
  X(Identify, 0x1D, "Identify") \
  X(IdentifyResp, 0x1E, "IdentifyResp") \
  X(SignOnEResp, 0x1F, "SignOnEResp") \
  X(CSQryPending, 0x20, "CSQryPending") \
  X(CSQryPendResp, 0x21, "CSQryPendResp") \
  X(CSStartOp, 0x22, "CSStartOp") \
  X(CSResults, 0x23, "CSResults") \
  X(CSQrySchedules, 0x24, "CSQrySchedules") \
  X(CSQrySchedResp, 0x25, "CSQrySchedResp") \
  X(CSSchedPing, 0x26, "CSSchedPing") \
  X(SignAsAdmin, 0x27, "SignAsAdmin") \
  X(SignAsAdminResp, 0x28, "SignAsAdminResp") \
  X(MigrQryRespEnhanced2, 0x29, "MigrQryRespEnhanced2") \
  X(SignOnEnhanced2, 0x2A, "SignOnEnhanced2") \
  X(ServerQry, 0x2B, "ServerQry") \
  X(ServerQryResp, 0x2C, "ServerQryResp") \
  X(ServerVerify, 0x2D, "ServerVerify") \
  X(ServerVerifyResp, 0x2E, "ServerVerifyResp") \
  X(ServerUpdKey, 0x2F, "ServerUpdKey") \
  X(MigrIns, 0x30, "MigrIns") \
  X(MigrUpd, 0x31, "MigrUpd") \
  X(MigrRebind, 0x32, "MigrRebind") \
  X(MigrDel, 0x33, "MigrDel") \
  X(MigrQryAll, 0x34, "MigrQryAll") \
  X(MigrQryItem, 0x35, "MigrQryItem") \
  X(MigrQryResp, 0x36, "MigrQryResp") \
  X(MigrRtrv, 0x37, "MigrRtrv") \
  X(MigrBeginData, 0x38, "MigrBeginData") \
  X(MigrEndData, 0x39, "MigrEndData") \
  X(SignOnAuthEx, 0x3A, "SignOnAuthEx") \
  X(AuthResultEx, 0x3B, "AuthResultEx") \
  X(EndTxnEnhanced, 0x3C, "EndTxnEnhanced") \
  X(ArchQry1, 0x41, "ArchQry1") \
  X(ArchRtrv1, 0x42, "ArchRtrv1") \
  X(BackQry1, 0x43, "BackQry1") \
  X(BackRtrv1, 0x44, "BackRtrv1") \
  X(ArchDescQry, 0x45, "ArchDescQry") \
  X(ArchQry, 0x46, "ArchQry") \
  X(BackQry, 0x47, "BackQry") \
  X(ObjRtrv, 0x48, "ObjRtrv") \
  X(ObjRtrvPartial, 0x49, "ObjRtrvPartial") \
  X(PITReconQry, 0x4A, "PITReconQry") \
  X(PITReconQryResp, 0x4B, "PITReconQryResp") \
  X(PITReconQryRespEnh, 0x4C, "PITReconQryRespEnh") \
  X(BackQryRespEnhanced3, 0x4D, "BackQryRespEnhanced3") \
  X(BackQryGroups, 0x4E, "BackQryGroups") \
  X(BeginObjData, 0x50, "BeginObjData") \
  X(EndObjData, 0x51, "EndObjData") \
  X(PartialObjData, 0x52, "PartialObjData") \
  X(NoQueryRestore, 0x53, "NoQueryRestore") \
  X(EndTxnResp, 0x54, "EndTxnResp") \
  X(EndNoQueryRestore, 0x55, "EndNoQueryRestore") \
  X(ConfirmRespNum, 0x56, "ConfirmRespNum") \
  X(MediaMount, 0x57, "MediaMount") \
  X(MediaMountResp, 0x58, "MediaMountResp") \
  X(BackQryRespEnhanced2, 0x59, "BackQryRespEnhanced2") \
  X(ProxyClient, 0x5E, "ProxyClient") \
  X(BackActiveQry, 0x60, "BackActiveQry") \
  X(BackActiveQryResp, 0x61, "BackActiveQryResp") \
  X(RestoreQry, 0x62, "RestoreQry") \
  X(RestoreResp, 0x63, "RestoreResp") \
  X(CancelRestore, 0x64, "CancelRestore") \
  X(XIArchive, 0x70, "XIArchive") \
  X(XIBackup, 0x71, "XIBackup") \
  X(XISpaceMg, 0x72, "XISpaceMg") \
  X(XIAuth, 0x73, "XIAuth") \
  X(XIFSImport, 0x74, "XIFSImport") \
  X(XIInsertResp, 0x75, "XIInsertResp") \
  X(XIPrepParms, 0x76, "XIPrepParms") \
  X(XIPrepParmsResp, 0x77, "XIPrepParmsResp") \
  X(XIQryDefn, 0x78, "XIQryDefn") \
  X(XIQryDefnResp, 0x79, "XIQryDefnResp") \
  X(XIQryObject, 0x7A, "XIQryObject") \
  X(XIQryObjectResp, 0x7B, "XIQryObjectResp") \
  X(XIFSImportEnhanced, 0x7C, "XIFSImportEnhanced") \
  X(XIInsertResp2, 0x7D, "XIInsertResp2") \
  X(ArchDel1, 0x81, "ArchDel1") \
  X(ArchIns1, 0x82, "ArchIns1") \
  X(ArchUpdDescr1, 0x83, "ArchUpdDescr1") \
  X(ArchUpdExpDate1, 0x84, "ArchUpdExpDate1") \
  X(BackDel1, 0x85, "BackDel1") \
  X(BackIns1, 0x86, "BackIns1") \
  X(ArchDel, 0x88, "ArchDel") \
  X(ArchIns, 0x89, "ArchIns") \
  X(ArchUpd, 0x8A, "ArchUpd") \
  X(ArchMigr, 0x8B, "ArchMigr") \
  X(BackDel, 0x8C, "BackDel") \
  X(BackIns, 0x8D, "BackIns") \
  X(BackMigr, 0x8E, "BackMigr") \
  X(BackInsNorm, 0x8F, "BackInsNorm") \
  X(BackRebind, 0x90, "BackRebind") \
  X(BackUpd, 0x91, "BackUpd") \
  X(ArchInsNorm, 0x92, "ArchInsNorm") \
  X(MigrInsNorm, 0x93, "MigrInsNorm") \
  X(BackUpdAttr, 0x94, "BackUpdAttr") \
  X(VirtVolDel, 0x95, "VirtVolDel") \
  X(BackRename, 0x96, "BackRename") \
  X(BackRenameEnhanced, 0x97, "BackRenameEnhanced") \
  X(ArchRename, 0x98, "ArchRename") \
  X(ObjectDel, 0x9A, "ObjectDel") \
  X(PSQry, 0xA0, "PSQry") \
  X(PSQryResp, 0xA1, "PSQryResp") \
  X(OptQry, 0xA2, "OptQry") \
  X(OptQryResp, 0xA3, "OptQryResp") \
  X(FSAdd, 0xB0, "FSAdd") \
  X(FSUpd, 0xB1, "FSUpd") \
  X(FSDel, 0xB2, "FSDel") \
  X(FSQry, 0xB3, "FSQry") \
  X(FSQryResp, 0xB4, "FSQryResp") \
  X(FSQryRespEnhanced, 0xB5, "FSQryRespEnhanced") \
  X(TimeQry, 0xB6, "TimeQry") \
  X(TimeQryResp, 0xB7, "TimeQryResp") \
  X(ObjectDescQry, 0xB8, "ObjectDescQry") \
  X(ObjectDescQryResp, 0xB9, "ObjectDescQryResp") \
  X(FSObjectSetQry, 0xBA, "FSObjectSetQry") \
  X(AuthDef, 0xC1, "AuthDef") \
  X(AuthQryResp, 0xC2, "AuthQryResp") \
  X(ArchQryRespEnhanced2, 0xC3, "ArchQryRespEnhanced2") \
  X(BeginTxnEnhanced, 0xC4, "BeginTxnEnhanced") \
  X(BackInsNormEnhanced, 0xC5, "BackInsNormEnhanced") \
  X(BackInsEnhanced, 0xC6, "BackInsEnhanced") \
  X(AuthDefEnhanced, 0xC8, "AuthDefEnhanced") \
  X(VerUpd, 0xDA, "VerUpd") \
  X(RegID1, 0xDB, "RegID1") \
  X(UpdIDParms1, 0xDC, "UpdIDParms1") \
  X(OpenReg, 0xDD, "OpenReg") \
  X(EventLog, 0xE0, "EventLog") \
  X(AdmCmd, 0xF0, "AdmCmd") \
  X(AdmCmdResp, 0xF1, "AdmCmdResp") \
  X(ExtendedData, 0x100, "ExtendedData") \
  X(FramedData, 0x200, "FramedData") \
  X(EndFramedData, 0x300, "EndFramedData") \
  X(ObjectInsNorm, 0x1000, "ObjectInsNorm") \
  X(ObjectSetInsNorm, 0x1100, "ObjectSetInsNorm") \
  X(ObjectSetTOCIndex, 0x1300, "ObjectSetTOCIndex") \
  X(ObjectSetQuery, 0x1400, "ObjectSetQuery") \
  X(ObjectNoQueryRestore, 0x1600, "ObjectNoQueryRestore") \
  X(EndObjectNoQueryRestore, 0x1700, "EndObjectNoQueryRestore") \
  X(RefConfig, 0x2000, "RefConfig") \
  X(EndRefConfig, 0x2100, "EndRefConfig") \
  X(RefConfigResp, 0x2200, "RefConfigResp") \
  X(EndRefConfigResp, 0x2300, "EndRefConfigResp") \
  X(RefConfigConfirm, 0x2400, "RefConfigConfirm") \
  X(QryProfile, 0x2500, "QryProfile") \
  X(QryProfileResp, 0x2600, "QryProfileResp") \
  X(EndQryProfileResp, 0x2700, "EndQryProfileResp") \
  X(PingSubscriber, 0x2800, "PingSubscriber") \
  X(PingSubscriberAck, 0x2900, "PingSubscriberAck") \
  X(ProfileObject, 0x2A00, "ProfileObject") \
  X(EndProfileObject, 0x2B00, "EndProfileObject") \
  X(AssocObject, 0x2C00, "AssocObject") \
  X(EndAssocObject, 0x2D00, "EndAssocObject") \
  X(AdminDef, 0x2E00, "AdminDef") \
  X(AdminPolicyAuth, 0x2F00, "AdminPolicyAuth") \
  X(AdminStorageAuth, 0x3000, "AdminStorageAuth") \
  X(DomainDef, 0x3100, "DomainDef") \
  X(PolicySetDef, 0x3200, "PolicySetDef") \
  X(MgmtClassDef, 0x3300, "MgmtClassDef") \
  X(CopyGroupDef, 0x3400, "CopyGroupDef") \
  X(ScheduleDef, 0x3500, "ScheduleDef") \
  X(AdminScheduleDef, 0x3600, "AdminScheduleDef") \
  X(ScriptDef, 0x3700, "ScriptDef") \
  X(ClientOptSetDef, 0x3800, "ClientOptSetDef") \
  X(ClientOptionDef, 0x3900, "ClientOptionDef") \
  X(SrvGroupDef, 0x3A00, "SrvGroupDef") \
  X(SrvGroupMemberDef, 0x3B00, "SrvGroupMemberDef") \
  X(ServerDef, 0x3C00, "ServerDef") \
  X(AdminDefV2, 0x3D00, "AdminDefV2") \
  X(GroupHandler, 0x3E00, "GroupHandler") \
  X(BackQryEnhanced3, 0x3F00, "BackQryEnhanced3") \
  X(QueryLibVerb, 0x6000, "QueryLibVerb") \
  X(QueryLibRespVerb, 0x6100, "QueryLibRespVerb") \
  X(QueryDriveRespVerb, 0x6200, "QueryDriveRespVerb") \
  X(QueryLibVolVerb, 0x6300, "QueryLibVolVerb") \
  X(QueryLibVolRespVerb, 0x6400, "QueryLibVolRespVerb") \
  X(AcquireLibVolVerb, 0x6500, "AcquireLibVolVerb") \
  X(ReleaseLibVolVerb, 0x6600, "ReleaseLibVolVerb") \
  X(MountVolumeVerb, 0x6700, "MountVolumeVerb") \
  X(MountVolumeRespVerb, 0x6800, "MountVolumeRespVerb") \
  X(DismountVolumeVerb, 0x6900, "DismountVolumeVerb") \
  X(ConfirmDriveVerb, 0x6A00, "ConfirmDriveVerb") \
  X(ReleaseAllDrivesVerb, 0x6B00, "ReleaseAllDrivesVerb") \
  X(CheckoutVolumeVerb, 0x6C00, "CheckoutVolumeVerb") \
  X(ChangeMpStatusVerb, 0x6D00, "ChangeMpStatusVerb") \
  X(QueryLibPathVerb, 0x6E00, "QueryLibPathVerb") \
  X(QueryLibPathRespVerb, 0x6F00, "QueryLibPathRespVerb") \
  X(ImportServerVerb, 0x7000, "ImportServerVerb") \
  X(ImportServerRespVerb, 0x7100, "ImportServerRespVerb") \
  X(RestoreObjectInfo, 0x7200, "RestoreObjectInfo") \
  X(NQRWaitCondition, 0x7300, "NQRWaitCondition") \
  X(NQRWaitConditionResp, 0x7400, "NQRWaitConditionResp") \
  X(RC, 0x7500, "RC") \
  X(BeginTxnResp, 0x7600, "BeginTxnResp") \
  X(TmEnd, 0x7700, "TmEnd") \
  X(TmLock, 0x7800, "TmLock") \
  X(TmUnLock, 0x7900, "TmUnLock") \
  X(QueryServerOption, 0x7A00, "QueryServerOption") \
  X(QueryServerOptionResp, 0x7B00, "QueryServerOptionResp") \
  X(TbOp, 0x8000, "TbOp") \
  X(PmLoadDomain, 0x8100, "PmLoadDomain") \
  X(PmLoadDomainResp, 0x8200, "PmLoadDomainResp") \
  X(PmUnLoadDomain, 0x8300, "PmUnLoadDomain") \
  X(Time, 0x8400, "Time") \
  X(TimeResp, 0x8500, "TimeResp") \
  X(AssignIDRequest, 0x8600, "AssignIDRequest") \
  X(AssignIDRequestResp, 0x8700, "AssignIDRequestResp") \
  X(PolicySetDefEx, 0x8800, "PolicySetDefEx") \
  X(MgmtClassDefEx, 0x8900, "MgmtClassDefEx") \
  X(CopyGroupDefEx, 0x9000, "CopyGroupDefEx") \
  X(PSQryEnhanced, 0x9100, "PSQry Enhanced") \
  X(QueryConfig, 0x9200, "QueryConfig") \
  X(QueryConfigResp, 0x9300, "QueryConfigResp") \
  X(CancelOldSessions, 0x9400, "CancelOldSessions") \
  X(RefreshVolumeHistory, 0x9800, "RefreshVolumeHistory") \
  X(TbBatchOp, 0x19000, "TbBatchOp") \
  X(InvOpEntry, 0x19100, "InvOpEntry") \
  X(QryAuthNodes, 0x20000, "QryAuthNodes") \
  X(QryAuthNodesResp, 0x20100, "QryAuthNodesResp") \
  X(QryRemoteFS, 0x20200, "QryRemoteFS") \
  X(QryRemoteFSResp, 0x20300, "QryRemoteFSResp") \
  X(RemoteOpInit, 0x20400, "RemoteOpInit") \
  X(RemoteOpInitResp, 0x20500, "RemoteOpInitResp") \
  X(RemoteOpEndDef, 0x20600, "RemoteOpEndDef") \
  X(RemoteOpEndDefResp, 0x20700, "RemoteOpEndDefResp") \
  X(RemoteOpProgress, 0x20800, "RemoteOpProgress") \
  X(RemoteOpProgressResp, 0x20900, "RemoteOpProgressResp") \
  X(RemoteOpQry, 0x20A00, "RemoteOpQry") \
  X(RemoteOpQryResp, 0x20B00, "RemoteOpQryResp") \
  X(RemoteRefNDMPBck, 0x20C00, "RemoteRefNDMPBck") \
  X(RemoteRefNDMPRst, 0x20D00, "RemoteRefNDMPRst") \
  X(RemoteRefFasTraxBck, 0x20E00, "RemoteRefFasTraxBck") \
  X(RemoteRefFasTraxRst, 0x20F00, "RemoteRefFasTraxRst") \
  X(RemoteDataRef, 0x21000, "RemoteDataRef") \
  X(RemoteOpCancel, 0x21200, "RemoteOpCancel") \
  X(CRCVerb, 0x30000, "CRCVerb")

enum SmVerbCode : uint32_t {
#define SM_VERB_ENUM_ENTRY(identifier, code, name) VERB_##identifier = code,
  SM_NAMED_VERBS(SM_VERB_ENUM_ENTRY)
#undef SM_VERB_ENUM_ENTRY
  // Valid verbs without a name (SmVerbType shows "(Unknown)").
  VERB_UNNAMED_WEB_CONSOLE = 0x5C,        // first verb of a web-console session
  VERB_UNNAMED_AUTH_QRY_RESP_ENH = 0xC7,  // answer to an enhanced authorization-rule query
  VERB_UNNAMED_POOL_INFO_QRY = 0x9500,    // storage-pool information request to the database server
  VERB_UNNAMED_POOL_INFO_RESP = 0x9600,   // the database server's answer to 0x9500
  VERB_UNNAMED_POOL_INFO_UPD = 0x9700,    // storage-pool information update to the database server
};

// Byte 2 of a short header with this value marks the extended header.
constexpr uint32_t SM_VERB_EXTENDED_MARK = 8;
// Highest code of the short header.
constexpr uint32_t SM_VERB_SHORT_CODE_MAX = 0xFF;

// Direction of the last verb of a session.
constexpr int SM_VERB_SENT = 0;
constexpr int SM_VERB_RECEIVED = 1;

// Network date: 7 bytes, the full year big-endian (0 no date, 0xFFFF the
// latest date; 0xFF00 is also read as the latest date), then month, day,
// hour, minute and second.
constexpr int NET_DATE_LENGTH = 7;
constexpr uint16_t NET_DATE_YEAR_NONE = 0x0000;
constexpr uint16_t NET_DATE_YEAR_LATEST = 0xFFFF;
constexpr uint16_t NET_DATE_YEAR_LATEST_ALT = 0xFF00;

// ===========================================================================
// Verb framing
// ===========================================================================
//
// A verb travels with a 4-byte header (bytes 0-1 the total length, byte 2 the
// code, byte 3 the magic 0xA5) or a 12-byte extended header (bytes 0-1 zero,
// byte 2 SM_VERB_EXTENDED_MARK, byte 3 the magic, bytes 4-7 the code, bytes
// 8-11 the total length), all big-endian; the length counts the header. The
// transport of a session, which frames, sends and receives them, is verb/
// (verb/vb.h; verb/README.md).

struct SessionDescriptor;

constexpr uint32_t MAX_VERB_LENGTH = 0x8000;        // a short verb, header included
constexpr uint32_t MAX_EXT_VERB_LENGTH = 0x100000;  // an extended verb, header included
constexpr int SM_VERB_HEADER_LENGTH = 4;
constexpr int SM_EXT_VERB_HEADER_LENGTH = 12;
constexpr unsigned char SM_VERB_MAGIC = 0xA5;

// The CRC verb: an extended verb of exactly 21 bytes announcing the verb that
// follows it on the connection. Byte 12 the version (0), bytes 13-16 the
// CRC-32 (from 0) of the following verb as it travels, header included,
// bytes 17-20 that verb's code.
constexpr int SM_CRC_VERB_LENGTH = 21;
constexpr unsigned char SM_CRC_VERB_VERSION = 0;

// ConfirmResp: header and one result byte.
constexpr int SM_CONFIRM_RESP_LENGTH = 5;
