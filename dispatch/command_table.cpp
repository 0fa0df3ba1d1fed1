// The command table: the vocabulary of the administrative command language,
// one row per verb and object with the shortest accepted abbreviations. The
// return codes that handlers give and scripts test are the command
// processor's (command/command_rows.cpp).
#include <cstring>

#include "bitfile/bf.h"
#include "command/adm_sql.h"
#include "command/commands.h"
#include "contract/el.h"
#include "dispatch/dispatch.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_restqry.h"
#include "inventory/im_views.h"
#include "invmaint/im_maint.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/srvdef_cmds.h"
#include "server/srvroute.h"
#include "contract/sm.h"
#include "stgadmin/adm_bkset.h"
#include "stgadmin/stgadm.h"
#include "storage/ds.h"
#include "web/id.h"

using namespace adm;

// Rows are searched in this order, the first match wins. A row whose command
// has no handler yet answers AdmNotAvailable.
const AdmCommandRow CommandTable[ADM_COMMAND_ROWS] = {
    {"ACTIVATE", "POLICYSET", 3, 2, 1, pmActivatePolicySet, 0},  // 1
    {"ACCEPT", "DATE", 3, 1, 1, AcceptDate, 1},  // 2
    {"ASSIGN", "DEFMGMTCLASS", 2, 5, 1, pmAssignDefMgmtClass, 0},  // 3
    {"AUDIT", "VOLUME", 3, 1, 1, AdmAuditVolume, 0},  // 4
    {"BACKUP", "DB", 2, 2, 1, AdmBackupDb, 0},  // 5
    {"BACKUP", "DEVCONFIG", 2, 7, 1, AdmBackupDevconfig, 0},  // 6
    {"BACKUP", "STGPOOL", 2, 3, 1, AdmBackupStgPool, 0},  // 7
    {"BACKUP", "VOLHISTORY", 2, 4, 1, AdmSaveVolumeHistory, 0},  // 8
    {"BEGIN", "EVENTLOGGING", 3, 2, 1, AdmBeginEventLogging, 1},  // 9
    {"CANCEL", "PROCESS", 3, 2, 1, AdmCancelProcess, 1},  // 10
    {"CANCEL", "SESSION", 3, 2, 1, smCancelSession, 1},  // 11
    {"CANCEL", "RESTORE", 3, 4, 1, imCancelRestoreCmd, 0},  // 12
    {"CANCEL", "EXPIRATION", 3, 3, 1, imCancelUnknownExp, 0},  // 13
    {"CLOSE", "CURSOR", 2, 3, 0, AdmSQLCloseCursor, 0},  // 14
    {"COMMIT", nullptr, 6, 0, 1, DoCommit, 1},  // 15
    {"CONVERT", "ARCHIVE", 4, 1, 1, imConvertArchiveCmd, 0},  // 16
    {"CONVERT", "PNXFILESPACE", 4, 4, 1, AdmNotAvailable, 0},  // 17
    {"COPY", "CLOPTSET", 3, 3, 1, AdmCopyOptionSet, 0},  // 18
    {"COPY", "DOMAIN", 3, 2, 1, pmCopyDomain, 0},  // 19
    {"COPY", "MGMTCLASS", 3, 2, 1, pmCopyMgmtClass, 0},  // 20
    {"COPY", "POLICYSET", 3, 2, 1, pmCopyPolicySet, 0},  // 21
    {"COPY", "PROFILE", 3, 5, 1, AdmCopyProfile, 0},  // 22
    {"COPY", "SCRIPT", 3, 3, 1, adm::DoCopyScript, 0},  // 23
    {"COPY", "SCHEDULE", 3, 3, 1, csCopySchedule, 0},  // 24
    {"COPY", "SERVERGROUP", 3, 7, 1, AdmCopyServerGroup, 0},  // 25
    {"CREATE", "SQLTABLE", 3, 4, 1, AdmCreateTable, 0},  // 26
    {"DEFINE", "ASSOCIATION", 3, 5, 1, csDefineAssoc, 0},  // 27
    {"DEFINE", "BACKUPSET", 3, 9, 1, AdmDefineBkSet, 0},  // 28
    {"DEFINE", "CLIENTACTION", 3, 7, 1, csDefineAction, 0},  // 29
    {"DEFINE", "CLIENTOPT", 3, 7, 1, AdmDefineClientOption, 0},  // 30
    {"DEFINE", "CLOPTSET", 3, 3, 1, AdmDefineOptionSet, 0},  // 31
    {"DEFINE", "COPYGROUP", 3, 2, 1, pmDefineCopyGroup, 0},  // 32
    {"DEFINE", "CURSOR", 3, 3, 0, AdmSQLDefineCursor, 0},  // 33
    {"DEFINE", "DBBACKUPTRIGGER", 3, 3, 1, AdmDefineDbBackupTrigger, 0},  // 34
    {"DEFINE", "DBCOPY", 3, 3, 1, AdmDefineDbCopy, 0},  // 35
    {"DEFINE", "DBVOLUME", 3, 3, 1, AdmDefineDbVolume, 0},  // 36
    {"DEFINE", "DEVCLASS", 3, 3, 1, AdmDefineDevClass, 0},  // 37
    {"DEFINE", "DOMAIN", 3, 2, 1, pmDefineDomain, 0},  // 38
    {"DEFINE", "EVENTSERVER", 3, 9, 1, AdmDefineEventServer, 0},  // 39
    {"DEFINE", "GRPMEMBER", 3, 6, 1, AdmDefineServerGrpAssoc, 0},  // 40
    {"DEFINE", "KEYRING", 3, 3, 1, admDefineKeyRing, 0},  // 41
    {"DEFINE", "LOGCOPY", 3, 4, 1, AdmDefineLogCopy, 0},  // 42
    {"DEFINE", "LOGVOLUME", 3, 4, 1, AdmDefineLogVolume, 0},  // 43
    {"DEFINE", "MACHINE", 3, 2, 1, rvxCmdDefineMachine, 0},  // 44
    {"DEFINE", "MACHNODEASSOCIATION", 3, 9, 1, rvxCmdDefineMachNodeAssoc, 0},  // 45
    {"DEFINE", "MGMTCLASS", 3, 2, 1, pmDefineMgmtClass, 0},  // 46
    {"DEFINE", "POLICYSET", 3, 2, 1, pmDefinePolicySet, 0},  // 47
    {"DEFINE", "PROFASSOCIATION", 3, 9, 1, AdmDefineProfAssoc, 0},  // 48
    {"DEFINE", "PROFILE", 3, 5, 1, AdmDefineProfile, 0},  // 49
    {"DEFINE", "RECMEDMACHASSOCIATION", 3, 11, 1, rvxCmdDefineRmMachAssoc, 0},  // 50
    {"DEFINE", "RECOVERYMEDIA", 3, 9, 1, rvxCmdDefineRecoveryMedia, 0},  // 51
    {"DEFINE", "SCHEDULE", 3, 3, 1, csDefineSchedule, 0},  // 52
    {"DEFINE", "SCRIPT", 3, 3, 1, adm::DoDefineScript, 0},  // 53
    {"DEFINE", "SERVER", 3, 3, 1, AdmDefineServer, 0},  // 54
    {"DEFINE", "SERVERGROUP", 3, 7, 1, AdmDefineServerGroup, 0},  // 55
    {"DEFINE", "STGPOOL", 3, 3, 1, AdmDefineStgPool, 0},  // 56
    {"DEFINE", "SPACETRIGGER", 3, 6, 1, AdmDefineSpaceTrigger, 0},  // 57
    {"DEFINE", "SUBSCRIPTION", 3, 8, 1, AdmDefineSubscription, 0},  // 58
    {"DEFINE", "VOLUME", 3, 1, 1, AdmDefineVolume, 0},  // 59
    {"DELETE", "ASSOCIATION", 3, 5, 1, csDeleteAssoc, 0},  // 60
    {"DELETE", "BACKUPSET", 3, 9, 1, AdmDeleteBkSet, 0},  // 61
    {"DELETE", "CLIENTOPT", 3, 7, 1, AdmDeleteClientOption, 0},  // 62
    {"DELETE", "CLOPTSET", 3, 3, 1, AdmDeleteOptionSet, 0},  // 63
    {"DELETE", "COPYGROUP", 3, 2, 1, pmDeleteCopyGroup, 0},  // 64
    {"DELETE", "CURSOR", 3, 3, 0, AdmSQLDeleteCursor, 0},  // 65
    {"DELETE", "DBBACKUPTRIGGER", 3, 3, 1, AdmDeleteDbBackupTrigger, 0},  // 66
    {"DELETE", "DBVOLUME", 3, 3, 1, AdmDeleteDbVolume, 0},  // 67
    {"DELETE", "DEVCLASS", 3, 3, 1, AdmDeleteDevClass, 1},  // 68
    {"DELETE", "DOMAIN", 3, 2, 1, pmDeleteDomain, 0},  // 69
    {"DELETE", "EVENT", 3, 2, 1, csDeleteEvent, 0},  // 70
    {"DELETE", "EVENTSERVER", 3, 9, 1, AdmDeleteEventServer, 0},  // 71
    {"DELETE", "FILESPACE", 3, 2, 1, AdmDeleteFilespace, 0},  // 72
    {"DELETE", "GRPMEMBER", 3, 6, 1, AdmDeleteServerGrpAssoc, 0},  // 73
    {"DELETE", "LOGVOLUME", 3, 4, 1, AdmDeleteLogVolume, 0},  // 74
    {"DELETE", "MACHINE", 3, 2, 1, rvxCmdDeleteMachine, 0},  // 75
    {"DELETE", "MACHNODEASSOCIATION", 3, 9, 1, rvxCmdDeleteMachNodeAssoc, 0},  // 76
    {"DELETE", "MGMTCLASS", 3, 2, 1, pmDeleteMgmtClass, 0},  // 77
    {"DELETE", "POLICYSET", 3, 2, 1, pmDeletePolicySet, 0},  // 78
    {"DELETE", "PROFASSOCIATION", 3, 9, 1, AdmDeleteProfAssoc, 0},  // 79
    {"DELETE", "PROFILE", 3, 5, 1, AdmDeleteProfile, 0},  // 80
    {"DELETE", "RECMEDMACHASSOCIATION", 3, 11, 1, rvxCmdDeleteRmMachAssoc, 0},  // 81
    {"DELETE", "RECOVERYMEDIA", 3, 9, 1, rvxCmdDeleteRecoveryMedia, 0},  // 82
    {"DELETE", "SCHEDULE", 3, 3, 1, csDeleteSchedule, 0},  // 83
    {"DELETE", "SCRIPT", 3, 3, 1, adm::DoDeleteScript, 0},  // 84
    {"DELETE", "SERVER", 3, 3, 1, AdmDeleteServer, 0},  // 85
    {"DELETE", "SERVERGROUP", 3, 7, 1, AdmDeleteServerGroup, 0},  // 86
    {"DELETE", "SPACETRIGGER", 3, 6, 1, AdmDeleteSpaceTrigger, 0},  // 87
    {"DELETE", "STGPOOL", 3, 3, 1, AdmDeleteStgPool, 0},  // 88
    {"DELETE", "SUBSCRIBER", 3, 8, 1, AdmDeleteSubscriber, 0},  // 89
    {"DELETE", "SUBSCRIPTION", 3, 8, 1, AdmDeleteSubscription, 0},  // 90
    {"DELETE", "VOLUME", 3, 1, 1, AdmDeleteVolume, 0},  // 91
    {"DELETE", "VOLHISTORY", 3, 4, 1, AdmDeleteVolumeHistory, 0},  // 92
    {"XDUMP", "DB", 2, 2, 1, AdmNotAvailable, 0},  // 93
    {"DISABLE", "EVENTS", 4, 2, 1, AdmDisableEvents, 0},  // 94
    {"DISABLE", "SESSIONS", 4, 2, 1, AdmDisable, 1},  // 95
    {"DISPLAY", "CURSOR", 4, 3, 1, AdmSQLDisplayCursor, 0},  // 96
    {"DISPLAY", "DBBACKUPVOLUMES", 4, 3, 1, AdmDisplayDbBackupVol, 0},  // 97
    {"DROP", "SQLTABLE", 4, 4, 1, AdmDropTable, 0},  // 98
    {"ENABLE", "EVENTS", 2, 2, 1, AdmEnableEvents, 0},  // 99
    {"ENABLE", "SESSIONS", 2, 2, 1, AdmEnable, 1},  // 100
    {"END", "EVENTLOGGING", 3, 2, 1, AdmEndEventLogging, 0},  // 101
    {"EXTEND", "DB", 3, 2, 1, AdmExtendDb, 0},  // 102
    {"EXTEND", "LOG", 3, 3, 1, AdmExtendLog, 0},  // 103
    {"EXPIRE", "INVENTORY", 4, 1, 1, imBeginExpInventory, 0},  // 104
    {"EXPORT", "SERVER", 3, 1, 1, AdmNotAvailable, 0},  // 105
    {"EXPORT", "POLICY", 3, 1, 1, AdmNotAvailable, 0},  // 106
    {"EXPORT", "NODE", 3, 1, 1, AdmNotAvailable, 0},  // 107
    {"EXPORT", "ADMIN", 3, 1, 1, AdmNotAvailable, 0},  // 108
    {"EXPORT", "USERID", 3, 1, 1, AdmNotAvailable, 0},  // 109
    {"FETCH", "NEXT", 1, 1, 0, AdmSQLFetchNext, 0},  // 110
    {"GENERATE", "BACKUPSET", 3, 9, 1, AdmGenerateBkSet, 0},  // 111
    {"GENERATE", "VOLUMELIST", 3, 3, 1, AdmGenerateVolumeList, 0},
    {"GRANT", "AUTHORITY", 2, 4, 1, AdmGrantAuth, 0},  // 112
    {"HALT", nullptr, 4, 0, 1, AdmHalt, 1},  // 113
    {"IDSETQUIETMODE", nullptr, 6, 0, 1, idSetQuietMode, 0},  // 114
    {"IMPORT", "NODE", 2, 1, 1, AdmNotAvailable, 0},  // 115
    {"IMPORT", "ADMIN", 2, 1, 1, AdmNotAvailable, 0},  // 116
    {"IMPORT", "USERID", 2, 1, 1, AdmNotAvailable, 0},  // 117
    {"IMPORT", "POLICY", 2, 1, 1, AdmNotAvailable, 0},  // 118
    {"IMPORT", "SERVER", 2, 1, 1, AdmNotAvailable, 0},  // 119
    {"HELP", nullptr, 1, 0, 1, AdmHelp, 1},  // 120
    {"INSERT", "MACHINE", 2, 2, 0, rvxCmdInsertMachine, 0},  // 121
    {"ISSUE", "MESSAGE", 3, 2, 1, DoIssueMessage, 0},  // 122
    {"ISSUE", "MSG", 3, 3, 1, DoIssueMessage, 0},  // 123
    {"LOCK", "ADMIN", 4, 1, 1, AdmCmdLockAdmin, 0},  // 124
    {"LOCK", "USERID", 4, 1, 1, AdmCmdLockAdmin, 0},  // 125
    {"LOCK", "NODE", 4, 1, 1, AdmCmdLockNode, 0},  // 126
    {"LOCK", "PROFILE", 4, 5, 1, AdmLockProfile, 1},  // 127
    {"MACRO", nullptr, 5, 0, 0, DoUnsupported, 1},  // 128
    {"MOVE", "DATA", 3, 1, 1, AdmMoveData, 0},  // 129
    {"MOVE", "NODEDATA", 3, 4, 1, AdmMoveNodeData, 0},
    {"MOVE", "RVXEDIA", 3, 3, 1, rvxCmdMoveRvxedia, 0},  // 130
    {"MOVE", "GRPMEMBER", 3, 6, 1, AdmMoveServerGrpAssoc, 0},  // 131
    {"NOTIFY", "SUBSCRIBERS", 4, 8, 1, AdmNotifySubscribers, 0},  // 132
    {"PING", "SERVER", 3, 6, 0, AdmPingServer, 0},  // 133
    {"PREPARE", nullptr, 1, 0, 1, rvxCmdPrepare, 0},  // 134
    {"OPEN", "CURSOR", 2, 3, 0, AdmSQLOpenCursor, 0},  // 135
    {"QUERY", "ACTLOG", 1, 2, 0, AdmQueryActivityLog, 1},  // 136
    {"QUERY", "ADMIN", 1, 2, 1, AdmQueryAdmin, 1},  // 137
    {"QUERY", "USERID", 1, 1, 1, AdmQueryAdmin, 1},  // 138
    {"QUERY", "ASSOCIATION", 1, 5, 1, csQueryAssoc, 0},  // 139
    {"QUERY", "AUDITOCCUPANCY", 1, 6, 1, AdmNotAvailable, 0},  // 140
    {"QUERY", "BACKUPSET", 1, 9, 1, AdmQueryBkSet, 0},  // 141
    {"QUERY", "BACKUPSETCONTENTS", 1, 10, 1, AdmQueryBkSetContents, 0},  // 142
    {"QUERY", "CLOPTSET", 1, 3, 1, AdmQueryClientOptSet, 0},  // 143
    {"QUERY", "CONTENT", 1, 3, 1, AdmQueryContents, 0},  // 144
    {"QUERY", "COPYGROUP", 1, 2, 1, pmQueryCopyGroup, 0},  // 145
    {"QUERY", "CURSOR", 1, 3, 1, AdmSQLQueryCursor, 0},  // 146
    {"QUERY", "DB", 1, 2, 1, AdmQueryDb, 0},  // 147
    {"QUERY", "DBBACKUPTRIGGER", 1, 3, 1, AdmQueryDbBackupTrigger, 0},  // 148
    {"QUERY", "DBVOLUME", 1, 3, 1, AdmQueryDbVolume, 0},  // 149
    {"QUERY", "DEVCLASS", 1, 3, 1, AdmQueryDevClass, 1},  // 150
    {"QUERY", "DOMAIN", 1, 2, 1, pmQueryDomain, 0},  // 151
    {"QUERY", "RVXEDIA", 1, 3, 1, rvxCmdQueryRvxedia, 0},  // 152
    {"QUERY", "RVXSTATUS", 1, 5, 1, rvxCmdQueryStatus, 0},  // 153
    {"QUERY", "ENABLED", 1, 2, 1, AdmQueryEnabledEvents, 1},  // 154
    {"QUERY", "EVENT", 1, 2, 1, csQueryEvent, 0},  // 155
    {"QUERY", "EVENTRULES", 1, 6, 1, AdmQueryEventRules, 1},  // 156
    {"QUERY", "EVENTSERVER", 1, 9, 1, AdmQueryEventServer, 1},  // 157
    {"QUERY", "FILESPACE", 1, 2, 1, AdmQueryFilespace, 0},  // 158
    {"QUERY", "LOG", 1, 3, 1, AdmQueryLog, 0},  // 159
    {"QUERY", "LOGVOLUME", 1, 4, 1, AdmQueryLogVolume, 0},  // 160
    {"QUERY", "MACHINE", 1, 2, 1, rvxCmdQueryMachine, 0},  // 161
    {"QUERY", "MGMTCLASS", 1, 2, 1, pmQueryMgmtClass, 0},  // 162
    {"QUERY", "NODE", 1, 1, 1, AdmQueryNode, 1},  // 163
    {"QUERY", "OCCUPANCY", 1, 3, 1, AdmQueryOccupancy, 0},  // 164
    {"QUERY", "OPTION", 1, 3, 1, AdmQueryOption, 1},  // 165
    {"QUERY", "POLICYSET", 1, 2, 1, pmQueryPolicySet, 0},  // 166
    {"QUERY", "PROCESS", 1, 2, 1, AdmQueryProcess, 1},  // 167
    {"QUERY", "PROFILE", 1, 5, 1, AdmQueryProfile, 0},  // 168
    {"QUERY", "RBSOCCUPANCY", 1, 6, 1, AdmNotAvailable, 0},  // 169
    {"QUERY", "RECOVERYMEDIA", 1, 9, 1, rvxCmdQueryRecoveryMedia, 0},  // 170
    {"QUERY", "RESTORE", 1, 4, 1, imQueryRestore, 0},  // 171
    {"QUERY", "RPFILE", 1, 3, 1, rvxCmdQueryRPFile, 0},  // 172
    {"QUERY", "RPFCONTENT", 1, 4, 1, rvxCmdQueryRPFcontent, 0},  // 173
    {"QUERY", "SCHEDULE", 1, 3, 1, csQuerySchedule, 0},  // 174
    {"QUERY", "SCRIPT", 1, 3, 1, adm::DoQueryScript, 0},  // 175
    {"QUERY", "SERVER", 1, 3, 1, AdmQueryServer, 1},  // 176
    {"QUERY", "SERVERGROUP", 1, 7, 1, AdmQueryServerGroup, 0},  // 177
    {"QUERY", "SESSION", 1, 2, 1, smQuerySession, 1},  // 178
    {"QUERY", "SQLSESSION", 1, 3, 1, AdmSQLQuerySession, 0},  // 179
    {"QUERY", "SPACETRIGGER", 1, 6, 1, AdmQuerySpaceTrigger, 0},  // 180
    {"QUERY", "STATUS", 1, 2, 1, AdmQueryStatus, 1},  // 181
    {"QUERY", "STGPOOL", 1, 3, 1, AdmQueryStgPool, 0},  // 182
    {"QUERY", "SUBSCRIBER", 1, 8, 1, AdmQuerySubscriber, 0},  // 183
    {"QUERY", "SUBSCRIPTION", 1, 8, 1, AdmQuerySubscription, 0},  // 184
    {"QUERY", "SYSTEM", 1, 3, 1, AdmQuerySys, 1},  // 185
    {"QUERY", "TRACE", 1, 2, 1, AdmQueryTrace, 1},  // 186
    {"QUERY", "VOLUME", 1, 1, 1, AdmQueryVolume, 0},  // 187
    {"QUERY", "VOLHISTORY", 1, 4, 1, AdmQueryVolHistory, 0},  // 188
    {"QUERY", "VOLUMEUSAGE", 1, 7, 1, AdmQueryVolumeUsage, 0},  // 189
    {"QUIT", nullptr, 4, 0, 1, DoUnsupported, 1},  // 190
    {"RECONCILE", "VOLUMES", 3, 1, 1, AdmNotAvailable, 0},  // 191
    {"REDUCE", "DB", 3, 2, 1, AdmReduceDb, 0},  // 192
    {"REDUCE", "LOG", 3, 3, 1, AdmReduceLog, 0},  // 193
    {"REGISTER", "ADMIN", 3, 1, 1, AdmRegisterAdmin, 0},  // 194
    {"REGISTER", "USERID", 3, 1, 1, AdmRegisterAdmin, 0},  // 195
    {"REGISTER", "NODE", 3, 1, 1, AdmRegisterNode, 0},  // 196
    {"REMOVE", "ADMIN", 3, 1, 1, AdmRemoveAdmin, 0},  // 197
    {"REMOVE", "USERID", 3, 1, 1, AdmRemoveAdmin, 0},  // 198
    {"REMOVE", "NODE", 3, 1, 1, AdmRemoveNode, 0},  // 199
    {"RENAME", "ADMIN", 3, 1, 1, AdmRenameAdmin, 0},  // 200
    {"RENAME", "USERID", 3, 1, 1, AdmRenameAdmin, 0},  // 201
    {"RENAME", "FILESPACE", 3, 2, 1, AdmRenameFilespace, 0},  // 202
    {"RENAME", "NODE", 3, 1, 1, AdmRenameNode, 0},  // 203
    {"RENAME", "SCRIPT", 3, 3, 1, adm::DoRenameScript, 0},  // 204
    {"RENAME", "SERVERGROUP", 3, 7, 1, AdmRenameServerGroup, 0},  // 205
    {"RENAME", "STGPOOL", 3, 3, 1, AdmRenameStgPool, 0},  // 206
    {"RESET", "BUFPOOL", 3, 4, 1, AdmResetBufPool, 0},  // 207
    {"RESET", "DBMAXUTILIZATION", 3, 3, 1, AdmResetDbMaxUtil, 0},  // 208
    {"RESET", "LOGCONSUMPTION", 3, 4, 1, AdmResetLogConsumption, 0},  // 209
    {"RESET", "LOGMAXUTILIZATION", 3, 4, 1, AdmResetLogMaxUtil, 0},  // 210
    {"RESTORE", "STGPOOL", 7, 3, 1, AdmRestoreStgPool, 0},  // 211
    {"RESTORE", "VOLUME", 7, 1, 1, AdmRestoreVolume, 0},  // 212
    {"REVOKE", "AUTHORITY", 3, 4, 1, AdmRevokeAuth, 0},  // 213
    {"ROLLBACK", nullptr, 8, 0, 1, DoRollback, 1},  // 214
    {"RUN", nullptr, 2, 0, 1, adm::DoRunScript, 0},  // 215
    {"SAVE", "VOLHISTORY", 2, 4, 1, AdmSaveVolumeHistory, 0},  // 216
    {"SALVAGE", "VOLUME", 2, 1, 1, AdmNotAvailable, 0},  // 217
    {"SELECT", nullptr, 6, 0, 1, AdmSQLExecute, 0},  // 218
    {"SET", "ACCOUNTING", 1, 3, 1, AdmSetAcnt, 1},  // 219
    {"SET", "ACNT", 1, 3, 1, AdmSetAcnt, 1},  // 220
    {"SET", "ACTLOGRETENTION", 1, 3, 1, AdmSetActLogRetn, 0},  // 221
    {"SET", "AUTHENTICATION", 1, 2, 1, AdmSetAuthentication, 0},  // 222
    {"SET", "CLIENTACTDURATION", 1, 10, 1, csSetClientActDur, 0},  // 223
    {"SET", "CONFIGMANAGER", 1, 7, 1, AdmSetConfigManager, 0},  // 224
    {"SET", "CONFIGREFRESH", 1, 7, 1, AdmSetConfigRefresh, 0},  // 225
    {"SET", "CROSSDEFINE", 1, 5, 1, AdmSetCrossdefine, 1},  // 226
    {"SET", "RVXCMDFILENAME", 1, 7, 1, rvxCmdSetCmdFileName, 0},  // 227
    {"SET", "RVXCOPYSTGPOOL", 1, 7, 1, rvxCmdSetCopyStgPool, 0},  // 228
    {"SET", "RVXCOURIERNAME", 1, 6, 1, rvxCmdSetCourierName, 0},  // 229
    {"SET", "RVXDBBACKUPEXPIREDAYS", 1, 6, 1, rvxCmdSetDbBackupExpireDays, 0},  // 230
    {"SET", "RVXFILEPROCESS", 1, 8, 1, rvxCmdSetFileProcess, 0},  // 231
    {"SET", "RVXINSTRPREFIX", 1, 9, 1, rvxCmdSetInstrPrefix, 0},  // 232
    {"SET", "RVXNOTMOUNTABLENAME", 1, 8, 1, rvxCmdSetNotMountableName, 0},  // 233
    {"SET", "RVXPLANPREFIX", 1, 8, 1, rvxCmdSetPlanPrefix, 0},  // 234
    {"SET", "RVXPLANVPOSTFIX", 1, 8, 1, rvxCmdSetPlanVPostfix, 0},  // 235
    {"SET", "RVXPRIMSTGPOOL", 1, 7, 1, rvxCmdSetPrimStgPool, 0},  // 236
    {"SET", "RVXRPFEXPIREDAYS", 1, 8, 1, rvxCmdSetRpfExpireDays, 0},  // 237
    {"SET", "RVXVAULTNAME", 1, 5, 1, rvxCmdSetVaultName, 0},  // 238
    {"SET", "INVALIDPWLIMIT", 1, 8, 1, AdmSetInvalidPwLimit, 1},  // 239
    {"SET", "LOGMODE", 1, 4, 1, AdmSetLogMode, 0},  // 240
    {"SET", "EVENTRETENTION", 1, 2, 1, csSetEventRet, 0},  // 241
    {"SET", "MAXCMDRETRIES", 1, 7, 1, csSetMaxCmdRetries, 0},  // 242
    {"SET", "MAXSCHEDSESSIONS", 1, 6, 1, csSetMaxSchedSess, 0},  // 243
    {"SET", "MINPWLENGTH", 1, 4, 1, AdmSetMinPwLen, 1},  // 244
    {"SET", "OBJECTRANGE", 1, 3, 1, imSetObjectRange, 0},
    {"SET", "PASSEXP", 1, 5, 1, AdmSetPasswordExp, 1},  // 245
    {"SET", "QUERYSCHEDPERIOD", 1, 8, 1, csSetQrySchedPer, 0},  // 246
    {"SET", "RANDOMIZE", 1, 4, 1, csSetRandomize, 0},  // 247
    {"SET", "REGISTRATION", 1, 3, 1, AdmSetRegistration, 1},  // 248
    {"SET", "RETRYPERIOD", 1, 6, 1, csSetRetryPer, 0},  // 249
    {"SET", "SCHEDMODES", 1, 8, 1, csSetSchedModes, 0},  // 250
    {"SET", "SERVERNAME", 1, 4, 1, AdmSetServerName, 0},  // 251
    {"SET", "SERVERPASSWORD", 1, 7, 1, AdmSetServerPassword, 0},  // 252
    {"SET", "SERVERHLADDRESS", 1, 7, 1, AdmSetServerHLA, 0},  // 253
    {"SET", "SERVERLLADDRESS", 1, 7, 1, AdmSetServerLLA, 0},  // 254
    {"SET", "SERVERURL", 1, 7, 1, AdmSetServerURL, 0},  // 255
    {"SET", "SQLDATETIMEFORMAT", 1, 11, 1, AdmSQLSetDateTimeFmt, 0},  // 256
    {"SET", "SQLDISPLAYMODE", 1, 7, 1, AdmSQLSetDisplayFmt, 0},  // 257
    {"SET", "SQLMATHMODE", 1, 7, 1, AdmSQLSetMathMode, 0},  // 258
    {"SET", "SUBFILE", 1, 7, 1, AdmSetSubfile, 0},  // 259
    {"SET", "SUMMARYRETENTION", 1, 3, 1, AdmSetSummaryRetention, 0},  // 260
    {"SET", "WEBAUTHTIMEOUT", 1, 3, 1, AdmSetWebTimeOut, 0},  // 261
    {"SETDIAG", "CONMSGTIME", 4, 1, 1, AdmSetConMsgTime, 0},  // 262
    {"SETOPT", nullptr, 6, 0, 1, admSetOpt, 1},  // 263
    {"SETRAWNODE", nullptr, 10, 0, 0, AdmSetRawNode, 0},  // 264
    {"SETRECORD", nullptr, 9, 0, 0, AdmSetRecord, 0},  // 265
    {"DELRECORD", nullptr, 9, 0, 0, AdmDelRecord, 0},  // 266
    {"ADDRECORD", nullptr, 9, 0, 0, AdmAddRecord, 0},  // 267
    {"TRACE", "VEKTRCFM", 2, 1, 1, AdmTraceVekTrcFm, 1},  // 268
    {"TRACE", "BEGIN", 2, 1, 1, AdmTraceBegin, 1},  // 269
    {"TRACE", "DISABLE", 2, 1, 1, AdmTraceDisable, 1},  // 270
    {"TRACE", "ENABLE", 2, 3, 1, AdmTraceEnable, 1},  // 271
    {"TRACE", "END", 2, 3, 1, AdmTraceEnd, 1},  // 272
    {"TRACE", "FLUSH", 2, 1, 1, AdmTraceFlush, 1},  // 273
    {"TRACE", "LIST", 2, 1, 1, AdmTraceList, 1},  // 274
    {"UNLOCK", "ADMIN", 6, 1, 1, AdmUnlockAdmin, 0},  // 275
    {"UNLOCK", "USERID", 6, 1, 1, AdmUnlockAdmin, 0},  // 276
    {"UNLOCK", "NODE", 6, 1, 1, AdmUnlockNode, 0},  // 277
    {"UNLOCK", "PROFILE", 6, 5, 1, AdmUnlockProfile, 1},  // 278
    {"UPDATE", "ADMIN", 3, 1, 1, AdmUpdateAdmin, 0},  // 279
    {"UPDATE", "USERID", 3, 1, 1, AdmUpdateAdmin, 0},  // 280
    {"UPDATE", "BACKUPSET", 3, 9, 1, AdmUpdateBkSet, 0},  // 281
    {"UPDATE", "CLIENTOPT", 3, 7, 1, AdmUpdateClientOption, 0},  // 282
    {"UPDATE", "CLOPTSET", 3, 3, 1, AdmUpdateOptionSet, 0},  // 283
    {"UPDATE", "COPYGROUP", 3, 2, 1, pmUpdateCopyGroup, 0},  // 284
    {"UPDATE", "DBBACKUPTRIGGER", 3, 3, 1, AdmUpdateDbBackupTrigger, 0},  // 285
    {"UPDATE", "DEVCLASS", 3, 3, 1, AdmUpdateDevClass, 1},  // 286
    {"UPDATE", "DOMAIN", 3, 2, 1, pmUpdateDomain, 0},  // 287
    {"UPDATE", "MACHINE", 3, 2, 1, rvxCmdUpdateMachine, 0},  // 288
    {"UPDATE", "MGMTCLASS", 3, 2, 1, pmUpdateMgmtClass, 0},  // 289
    {"UPDATE", "NODE", 3, 1, 1, AdmUpdateNode, 0},  // 290
    {"UPDATE", "POLICYSET", 3, 2, 1, pmUpdatePolicySet, 0},  // 291
    {"UPDATE", "PROFILE", 3, 5, 1, AdmUpdateProfile, 0},  // 292
    {"UPDATE", "RECOVERYMEDIA", 3, 9, 1, rvxCmdUpdateRecoveryMedia, 0},  // 293
    {"UPDATE", "SCHEDULE", 3, 3, 1, csUpdateSchedule, 0},  // 294
    {"UPDATE", "SCRIPT", 3, 3, 1, adm::DoUpdateScript, 0},  // 295
    {"UPDATE", "SERVER", 3, 3, 1, AdmUpdateServer, 0},  // 296
    {"UPDATE", "SERVERGROUP", 3, 7, 1, AdmUpdateServerGroup, 0},  // 297
    {"UPDATE", "SPACETRIGGER", 3, 6, 1, AdmUpdateSpaceTrigger, 0},  // 298
    {"UPDATE", "STGPOOL", 3, 3, 1, AdmUpdateStgPool, 0},  // 299
    {"UPDATE", "VOLUME", 3, 1, 1, AdmUpdateVolume, 0},  // 300
    {"UPDATE", "VOLHISTORY", 3, 4, 1, AdmUpdateVolHistory, 0},  // 301
    {"VALIDATE", "POLICYSET", 3, 2, 1, pmValidatePolicySet, 0},  // 302
    {"VARY", "ONLINE", 3, 2, 1, AdmVaryOn, 1},  // 303
    {"VARY", "OFFLINE", 3, 2, 1, AdmVaryOff, 1},  // 304
    {"AUDIT", "RECLAIM", 3, 7, 1, bfAuditReclaim, 0},  // 305
    {"CLEANUP", "RECLAIM", 5, 7, 1, imCleanupReclaim, 0},  // 306
    {"DELETE", "RECLAIM", 3, 7, 1, imDeleteReclaim, 0},  // 307
    {"REMOVE", "RECLAIM", 3, 7, 1, imRemoveReclaim, 0},  // 308
    {"CLEANUP", "ARCHDIR", 5, 7, 1, AdmNotAvailable, 0},  // 309
    {"QUERY", "ARCHDIRCLEANUP", 1, 8, 1, AdmNotAvailable, 0},  // 310
    {"CANCEL", "ARCHDIRCLEANUP", 3, 8, 1, AdmNotAvailable, 0},  // 311
    {"RECREATE", "BITVECTORS", 8, 10, 1, dsRecreateBitVectors, 0},  // 312
    {"DAUDIT", nullptr, 4, 0, 1, idAudit, 1},  // idAudit (313)
    {"DDELETE", "ALLOBJECTS", 4, 4, 1, idDeleteAll, 1},  // idDeleteAll (314)
    {"DDEFINE", "GROUP", 4, 5, 1, idDefineGroup, 1},  // idDefineGroup (315)
    {"DDEFINE", "GROUPMEMBER", 4, 6, 1, idDefineGroupMember, 1},  // idDefineGroupMember (316)
    {"DDEFINE", "CLASS", 4, 2, 1, idDefineClass, 1},  // idDefineClass (317)
    {"DDEFINE", "OPERATION", 4, 2, 1, idDefineClassOp, 1},  // idDefineClassOp (318)
    {"DDEFINE", "PARAMETER", 4, 5, 1, idDefineOpParm, 1},  // idDefineOpParm (319)
    {"DDEFINE", "PARM", 4, 4, 1, idDefineOpParm, 1},  // idDefineOpParm (320)
    {"DDEFINE", "TASKMEMBER", 4, 5, 1, idDefineTaskMember, 1},  // idDefineTaskMember (321)
    {"DDEFINE", "TASK", 4, 4, 1, idDefineTask, 1},  // idDefineTask (322)
    {"AUDIT", "ARCHDESCRIPTIONS", 3, 5, 1, DoArchDescr, 0},  // 323
    {"CKPT", nullptr, 4, 0, 1, DoCkpt, 1},  // 324
    {"CHECK", "DATE", 5, 4, 1, DoCheckDate, 1},  // 325
    {"DELETE", "ARCHDESCRIPTIONS", 3, 5, 1, AdmNotAvailable, 0},  // 326
    {"DELETE", "OBJECT", 3, 6, 1, imDeleteObjectCmd, 0},  // 327
    {"EVGEN", nullptr, 4, 0, 1, DoEventGen, 1},  // 328
    {"FLUSH", nullptr, 5, 0, 1, DoFlush, 1},  // 329
    {"FNUM", nullptr, 4, 0, 1, DoFmtNumber, 1},  // 330
    {"HTML", nullptr, 4, 0, 1, AdmNotAvailable, 0},  // 331
    {"ISDAMAGED", nullptr, 3, 0, 0, bfIsDamaged, 1},  // 332
    {"MAKEDAMAGED", nullptr, 5, 0, 0, bfMakeDamaged, 1},  // 333
    {"MAKEUNDAMAGED", nullptr, 5, 0, 0, bfMakeUnDamaged, 1},  // 334
    {"QRY", "CLOPTSET", 3, 8, 0, AdmQryClientOptionSet, 0},  // 335
    {"QRY", "CLOPTIONS", 3, 9, 0, AdmQryClientOptions, 0},  // 336
    {"QUIESCE", "TXNS", 7, 4, 1, DoQuiesceTxns, 1},  // 337
    {"RESOLVE", nullptr, 7, 0, 1, DoResolve, 1},  // 338
    {"REPAIR", "VOLSEG", 6, 6, 1, AdmRepairVolSeg, 0},  // 339
    {"RESTART", "TXNS", 7, 4, 1, DoRestartTxns, 1},  // 340
    {"SET", "CONTEXTMESSAGING", 1, 4, 1, AdmSetContextMessaging, 0},  // 341
    {"RESET", "BACKUPOPTIMIZATION", 3, 7, 1, AdmResetBackupOptimization, 0},  // 342
};
