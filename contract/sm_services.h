// The vector of the session manager's services: the calls of contract/sm.h,
// sm_desc.h, sm_outbound.h, sm_srvdef.h, sm_data.h, sm_console.h and comm.h
// that the session manager (session/) serves. The components call them by
// the names those headers declare; the bodies of those names
// (contract/sm_services.cpp) call through this vector, which session/ fills
// when the program is loaded (session/sm_services.cpp), so that no component
// beneath the session manager calls into session/. A slot left empty answers
// as a session manager that is not there: nothing is done, and a call with a
// result gives the failure its callers already handle (SM_SERVICE_ABSENT, or
// the call's own answer for "nothing found", "not reached" or "refused"; null
// for a pointer). See session/README.md ("The services' vector").
#pragma once

#include <cstdio>

#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"

// The answer of an empty slot of a call that has no answer of its own for a
// session manager that is not there.
constexpr int SM_SERVICE_ABSENT = -1;

// One slot a call, named for the call it stands for.
struct SmServices {
  int (*SmExecuteAdminCommand)(SessionDescriptor* session, SmAdminCmdArgs* args, int setTxnMark);
  int (*smOutBoundIsSupported)(int32_t methodCode);
  int (*smOutBoundOpenSession)(int32_t methodCode, const char* address, const char* portText,
                               CommMethodVector* vectorOut);
  int (*smScheduledConsoleSession)(SmScheduleRecord* schedule);
  int (*SmAbsorbData)(SessionDescriptor* session, int confirmResult);
  int (*SmBeginRecvData)(SessionDescriptor* session);
  int (*SmRecvNextData)(SessionDescriptor* session, unsigned char* buffer, uint32_t wanted, uint32_t* gotOut);
  int (*SmSendConfirmation)(SessionDescriptor* session);
  int (*SmSendObject)(SessionDescriptor* session, unsigned char* verb, uint32_t length);
  int (*SmSendData)(SessionDescriptor* session, const unsigned char* bytes, uint32_t length);
  int (*SmSettleData)(SessionDescriptor* session);
  int (*smAuditBitfile)(SessionDescriptor* session, HiLo64 bitfileId, SmAuditVolDesc* descriptor,
                        const unsigned char* bytes, uint32_t length, int32_t* headerSizeOut, int* resultOut);
  SmAuditVolDesc* (*smBeginAuditVol)(int report);
  void (*smEndAuditVol)(SmAuditVolDesc* descriptor);
  int (*smUpdateClientEventVectors)(const char* nodeName);
  int (*smUpdateServerEventVectors)(const char* serverName);
  SmServExchangeVector (*smGetServExchangeVector)();
  void (*BoundAnswers)(SmServSess* desc, int32_t ms);
  int32_t (*CommTimeoutMs)();
  SmServSess* (*CreateSessionDesc)(const char* target, const char* volume, const char* fileSpace, int retryPeriod,
                                   int retryInterval);
  void (*DestroySessionDesc)(SmServSess* desc);
  int (*DoPing)(SmServSess* desc);
  int (*DoSignOff)(SmServSess* desc);
  void (*ReportAnswerTimeout)(SmServSess* desc);
  int (*StartConversation)(SmServSess* desc, int identify);
  int (*smServOpenOutbound)(SmServSess** out, const char* target, const char* connectAs, const char* password,
                            int openMode, OutputStream* stream, const char* language, const char* hlAddress,
                            const char* llAddress);
  SmServExchangeVector (*smSetServExchangeVector)(const SmServExchangeVector* vector);
  int (*smServClose)(SmServSess* s);
  int (*ParseFsInfo)(const unsigned char* record, int length, uint32_t* value);
  int (*ParseObjInfo)(const unsigned char* record, int recordLength, HiLo64* first, HiLo64* second, HiLo64* third,
                      char* name, int nameSize, unsigned char* date1, unsigned char* date2, int* flag10, int* flag9);
  int (*ParsePSQryResp)(SmServSess* desc, const unsigned char* verb);
  int (*RestartSession)(SmServSess* desc);
  int (*SetFsInfo)(unsigned char* record, uint32_t value, int* length);
  int (*TryRecoverSession)(SmServSess* desc);
  int (*SmSetNodePassword)(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
  int (*smGetMaxSess)(int32_t* maxSessions);
  int (*smFindSchedSession)(int32_t nodeId, const char* scheduleName, int nameLength, PackedDate scheduledDate);
  int (*smPingClient)(int32_t nodeId, const char* nodeName, int32_t method, const char* address, const char* port,
                      uint32_t* sessionNumber);
  void (*smRemoveActiveSchedSessions)(NodeElement** list);
  int (*admAddToServerList)(const char* serverName);
  int (*admMatchServers)(tmTxnDesc* transaction, const char* pattern, char*** list);
  int (*admMatchSrvGroups)(tmTxnDesc* transaction, const char* pattern, char*** list);
  int (*admServerDefined)(tmTxnDesc* transaction, const char* serverName);
  void (*admServerDefinitionChanged)(const char* serverName);
  int (*admWriteServers)(tmTxnDesc* transaction, FILE* file, uint64_t* bytes);
  int (*AdmServerGetEncryptionKey)(const char* name, uint32_t* keyNumber);
  void (*admCloseServer)(const char* serverName);
  const char* (*admGetDbServerName)();
  int (*admGetServerId)(int32_t* id);
  int (*admIsServerNameText)(const char* text);
  int (*admOpenServer)(const char* serverName, int32_t* id, char* password, int32_t* passwordLength,
                       admServerAttributes* copy);
  int (*admProcessServer)(admCmdDesc* command, void* values, void* context, int* rc);
  const admServerAttributes* (*admServerListHead)();
  void (*admServerListTruncate)(const admServerAttributes* mark);
  int (*admServerOpenCount)(const char* serverName);
  int (*admSetListedServerAddress)(const char* serverName, const char* hlAddress, const char* llAddress);
  int (*admUpdateServerKey)(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length, int kind);
  int (*smHasCapability)(const unsigned char* caps, int bit);
  void (*smBoundAnswerWait)(SessionDescriptor* session, int32_t ms);
  void (*smCloseSession)(SessionDescriptor* session);
  int (*smInit)(int maxSessions, int startConsole, int refuseSessions);
  void (*smQuerySessionAddress)(const CommMethodVector* vector, char* address, char* extra);
  int (*smRecordClientKind)(SessionDescriptor* session, uint8_t clientKind);
  void (*smSignOnDone)(SessionDescriptor* s);
  int (*smWaitForInitialization)();
  int (*smCancelRestoreSess)(tmTxnDesc* transaction, int32_t number);
  int (*smCancelSessionNum)(admCmdDesc* command, int32_t number);
  int (*smCancelSessionPtr)(SessionDescriptor* session);
  int (*smPreemptSession)(void* bitfileSession, const char* preemptor);
  int (*smExecuteSession)(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv, CommFlushRtn flush,
                          CommAbortRtn abort, CommQryMethodRtn qryMethod, CommQueryAddressRtn queryAddress,
                          CommAuthenticateRtn authenticate);
  int (*SmAbortSession)(SessionDescriptor* session, int reason);
  void (*SmClearSessionTxn)(SessionDescriptor* session);
  void (*SmMediaEvent)(void* session, int type, void* record);
  void (*SmSetSessionTxn)(SessionDescriptor* session);
  void (*smDecrementMountCount)(SessionDescriptor* session);
  int (*smGetMountCount)(const char* nodeName, uint32_t sessNum);
  void (*smIncrementMountCount)(SessionDescriptor* session);
  void (*smLockAccounting)();
  void (*smMarkMountsEnding)(SessionDescriptor* session);
  int (*smSetMaxSessions)(void* value);
  void (*smUnlockAccounting)();
  int (*smWaitForEndingMounts)(const char* nodeName, uint32_t sessNum, int64_t boundMs);
  int (*SmAuthenticate)(SessionDescriptor* session, const char* id, int kind, const char* password, int length);
  int (*SmAuthenticateUser)(SessionDescriptor* session, const char* nodePassword, const char* adminPassword,
                            int nodeLength, int adminLength, int* nodeResult, int* adminResult, int keepSessionKey);
  int (*SmSendAuthFailure)(SessionDescriptor* session, int result);
  int (*SmSendAuthResult)(SessionDescriptor* session, PackedDate nodeDate, PackedDate adminDate, int nodeResult,
                          int adminResult);
  int (*SmSendAuthSuccess)(SessionDescriptor* session, PackedDate date);
  int (*SmSendSignOnResp)(SessionDescriptor* session, int result, const char* infoText,
                          const NodeAttributes* attributes);
  int (*admGetURLForServer)(const char* serverName, char* url, int urlSize);
  int (*smBeginPasswordCheck)(int checkClass, const char* name);
  void (*smFailPasswordCheck)();
  void (*smEndPasswordChecks)();
};

// Installs a copy of `services` (null empties every slot) and returns the
// vector in force before.
SmServices smSetServices(const SmServices* services);
