// The session manager's services as the components call them: each name of
// the contracts calls its slot of the vector (contract/sm_services.h).
#include "contract/sm_services.h"

#include <cstddef>

#include "kernel/op_vector.h"

namespace {

// Constant-initialised, so that the load-time fill finds it ready.
constinit pk::OpVector<SmServices> gServices;

}  // namespace

// The slot of one call, read alone.
#define SM_SERVICE(slot) (gServices.GetSlot<decltype(SmServices::slot)>(offsetof(SmServices, slot)))

SmServices smSetServices(const SmServices* services) { return gServices.Set(services); }

int SmExecuteAdminCommand(SessionDescriptor* session, SmAdminCmdArgs* args, int setTxnMark) {
  const auto call = SM_SERVICE(SmExecuteAdminCommand);
  return call != nullptr ? call(session, args, setTxnMark) : 2;
}

int smOutBoundIsSupported(int32_t methodCode) {
  const auto call = SM_SERVICE(smOutBoundIsSupported);
  return call != nullptr ? call(methodCode) : 0;
}

int smOutBoundOpenSession(int32_t methodCode, const char* address, const char* portText, CommMethodVector* vectorOut) {
  const auto call = SM_SERVICE(smOutBoundOpenSession);
  return call != nullptr ? call(methodCode, address, portText, vectorOut) : 2;
}

int smScheduledConsoleSession(SmScheduleRecord* schedule) {
  const auto call = SM_SERVICE(smScheduledConsoleSession);
  return call != nullptr ? call(schedule) : 3;
}

int SmAbsorbData(SessionDescriptor* session, int confirmResult) {
  const auto call = SM_SERVICE(SmAbsorbData);
  return call != nullptr ? call(session, confirmResult) : SM_SERVICE_ABSENT;
}

int SmBeginRecvData(SessionDescriptor* session) {
  const auto call = SM_SERVICE(SmBeginRecvData);
  return call != nullptr ? call(session) : SM_SERVICE_ABSENT;
}

int SmRecvNextData(SessionDescriptor* session, unsigned char* buffer, uint32_t wanted, uint32_t* gotOut) {
  const auto call = SM_SERVICE(SmRecvNextData);
  return call != nullptr ? call(session, buffer, wanted, gotOut) : SM_SERVICE_ABSENT;
}

int SmSendConfirmation(SessionDescriptor* session) {
  const auto call = SM_SERVICE(SmSendConfirmation);
  return call != nullptr ? call(session) : SM_SERVICE_ABSENT;
}

int SmSendObject(SessionDescriptor* session, unsigned char* verb, uint32_t length) {
  const auto call = SM_SERVICE(SmSendObject);
  return call != nullptr ? call(session, verb, length) : SM_SERVICE_ABSENT;
}

int SmSendData(SessionDescriptor* session, const unsigned char* bytes, uint32_t length) {
  const auto call = SM_SERVICE(SmSendData);
  return call != nullptr ? call(session, bytes, length) : SM_SERVICE_ABSENT;
}

int SmSettleData(SessionDescriptor* session) {
  const auto call = SM_SERVICE(SmSettleData);
  return call != nullptr ? call(session) : SM_SERVICE_ABSENT;
}

int smAuditBitfile(SessionDescriptor* session, HiLo64 bitfileId, SmAuditVolDesc* descriptor, const unsigned char* bytes,
                   uint32_t length, int32_t* headerSizeOut, int* resultOut) {
  const auto call = SM_SERVICE(smAuditBitfile);
  return call != nullptr ? call(session, bitfileId, descriptor, bytes, length, headerSizeOut, resultOut) : 14;
}

SmAuditVolDesc* smBeginAuditVol(int report) {
  const auto call = SM_SERVICE(smBeginAuditVol);
  return call != nullptr ? call(report) : nullptr;
}

void smEndAuditVol(SmAuditVolDesc* descriptor) {
  const auto call = SM_SERVICE(smEndAuditVol);
  if (call != nullptr) call(descriptor);
}

int smUpdateClientEventVectors(const char* nodeName) {
  const auto call = SM_SERVICE(smUpdateClientEventVectors);
  return call != nullptr ? call(nodeName) : 0;
}

int smUpdateServerEventVectors(const char* serverName) {
  const auto call = SM_SERVICE(smUpdateServerEventVectors);
  return call != nullptr ? call(serverName) : 0;
}

SmServExchangeVector smGetServExchangeVector() {
  const auto call = SM_SERVICE(smGetServExchangeVector);
  return call != nullptr ? call() : SmServExchangeVector{};
}

void sm::BoundAnswers(SmServSess* desc, int32_t ms) {
  const auto call = SM_SERVICE(BoundAnswers);
  if (call != nullptr) call(desc, ms);
}

int32_t sm::CommTimeoutMs() {
  const auto call = SM_SERVICE(CommTimeoutMs);
  return call != nullptr ? call() : 0;
}

SmServSess* sm::CreateSessionDesc(const char* target, const char* volume, const char* fileSpace, int retryPeriod,
                                  int retryInterval) {
  const auto call = SM_SERVICE(CreateSessionDesc);
  return call != nullptr ? call(target, volume, fileSpace, retryPeriod, retryInterval) : nullptr;
}

void sm::DestroySessionDesc(SmServSess* desc) {
  const auto call = SM_SERVICE(DestroySessionDesc);
  if (call != nullptr) call(desc);
}

int sm::DoPing(SmServSess* desc) {
  const auto call = SM_SERVICE(DoPing);
  return call != nullptr ? call(desc) : 2;
}

int sm::DoSignOff(SmServSess* desc) {
  const auto call = SM_SERVICE(DoSignOff);
  return call != nullptr ? call(desc) : SM_SERVICE_ABSENT;
}

void sm::ReportAnswerTimeout(SmServSess* desc) {
  const auto call = SM_SERVICE(ReportAnswerTimeout);
  if (call != nullptr) call(desc);
}

int sm::StartConversation(SmServSess* desc, int identify) {
  const auto call = SM_SERVICE(StartConversation);
  return call != nullptr ? call(desc, identify) : SM_SERVICE_ABSENT;
}

int smServOpenOutbound(SmServSess** out, const char* target, const char* connectAs, const char* password, int openMode,
                       OutputStream* stream, const char* language, const char* hlAddress, const char* llAddress) {
  const auto call = SM_SERVICE(smServOpenOutbound);
  return call != nullptr ? call(out, target, connectAs, password, openMode, stream, language, hlAddress, llAddress) : 2;
}

SmServExchangeVector smSetServExchangeVector(const SmServExchangeVector* vector) {
  const auto call = SM_SERVICE(smSetServExchangeVector);
  return call != nullptr ? call(vector) : SmServExchangeVector{};
}

int smServClose(SmServSess* s) {
  const auto call = SM_SERVICE(smServClose);
  return call != nullptr ? call(s) : SM_SERVICE_ABSENT;
}

int sm::ParseFsInfo(const unsigned char* record, int length, uint32_t* value) {
  const auto call = SM_SERVICE(ParseFsInfo);
  return call != nullptr ? call(record, length, value) : 2;
}

int sm::ParseObjInfo(const unsigned char* record, int recordLength, HiLo64* first, HiLo64* second, HiLo64* third,
                     char* name, int nameSize, unsigned char* date1, unsigned char* date2, int* flag10, int* flag9) {
  const auto call = SM_SERVICE(ParseObjInfo);
  return call != nullptr ? call(record, recordLength, first, second, third, name, nameSize, date1, date2, flag10, flag9)
                         : 2;
}

int sm::ParsePSQryResp(SmServSess* desc, const unsigned char* verb) {
  const auto call = SM_SERVICE(ParsePSQryResp);
  return call != nullptr ? call(desc, verb) : 2;
}

int sm::RestartSession(SmServSess* desc) {
  const auto call = SM_SERVICE(RestartSession);
  return call != nullptr ? call(desc) : SM_SERVICE_ABSENT;
}

int sm::SetFsInfo(unsigned char* record, uint32_t value, int* length) {
  const auto call = SM_SERVICE(SetFsInfo);
  return call != nullptr ? call(record, value, length) : SM_SERVICE_ABSENT;
}

int sm::TryRecoverSession(SmServSess* desc) {
  const auto call = SM_SERVICE(TryRecoverSession);
  return call != nullptr ? call(desc) : SM_SERVICE_ABSENT;
}

int SmSetNodePassword(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb) {
  const auto call = SM_SERVICE(SmSetNodePassword);
  return call != nullptr ? call(session, transaction, verb) : 16;
}

int smGetMaxSess(int32_t* maxSessions) {
  const auto call = SM_SERVICE(smGetMaxSess);
  return call != nullptr ? call(maxSessions) : 1;
}

int smFindSchedSession(int32_t nodeId, const char* scheduleName, int nameLength, PackedDate scheduledDate) {
  const auto call = SM_SERVICE(smFindSchedSession);
  return call != nullptr ? call(nodeId, scheduleName, nameLength, scheduledDate) : 0;
}

int smPingClient(int32_t nodeId, const char* nodeName, int32_t method, const char* address, const char* port,
                 uint32_t* sessionNumber) {
  const auto call = SM_SERVICE(smPingClient);
  return call != nullptr ? call(nodeId, nodeName, method, address, port, sessionNumber) : SM_SERVICE_ABSENT;
}

void smRemoveActiveSchedSessions(NodeElement** list) {
  const auto call = SM_SERVICE(smRemoveActiveSchedSessions);
  if (call != nullptr) call(list);
}

int admAddToServerList(const char* serverName) {
  const auto call = SM_SERVICE(admAddToServerList);
  return call != nullptr ? call(serverName) : 14;
}

int admMatchServers(tmTxnDesc* transaction, const char* pattern, char*** list) {
  const auto call = SM_SERVICE(admMatchServers);
  return call != nullptr ? call(transaction, pattern, list) : 14;
}

int admMatchSrvGroups(tmTxnDesc* transaction, const char* pattern, char*** list) {
  const auto call = SM_SERVICE(admMatchSrvGroups);
  return call != nullptr ? call(transaction, pattern, list) : 14;
}

int admServerDefined(tmTxnDesc* transaction, const char* serverName) {
  const auto call = SM_SERVICE(admServerDefined);
  return call != nullptr ? call(transaction, serverName) : 14;
}

void admServerDefinitionChanged(const char* serverName) {
  const auto call = SM_SERVICE(admServerDefinitionChanged);
  if (call != nullptr) call(serverName);
}

int admWriteServers(tmTxnDesc* transaction, FILE* file, uint64_t* bytes) {
  const auto call = SM_SERVICE(admWriteServers);
  return call != nullptr ? call(transaction, file, bytes) : 14;
}

int AdmServerGetEncryptionKey(const char* name, uint32_t* keyNumber) {
  const auto call = SM_SERVICE(AdmServerGetEncryptionKey);
  return call != nullptr ? call(name, keyNumber) : SM_SERVICE_ABSENT;
}

void admCloseServer(const char* serverName) {
  const auto call = SM_SERVICE(admCloseServer);
  if (call != nullptr) call(serverName);
}

const char* admGetDbServerName() {
  const auto call = SM_SERVICE(admGetDbServerName);
  return call != nullptr ? call() : nullptr;
}

int admGetServerId(int32_t* id) {
  const auto call = SM_SERVICE(admGetServerId);
  return call != nullptr ? call(id) : 26;
}

int admIsServerNameText(const char* text) {
  const auto call = SM_SERVICE(admIsServerNameText);
  return call != nullptr ? call(text) : 0;
}

int admOpenServer(const char* serverName, int32_t* id, char* password, int32_t* passwordLength,
                  admServerAttributes* copy) {
  const auto call = SM_SERVICE(admOpenServer);
  return call != nullptr ? call(serverName, id, password, passwordLength, copy) : 26;
}

int admProcessServer(admCmdDesc* command, void* values, void* context, int* rc) {
  const auto call = SM_SERVICE(admProcessServer);
  return call != nullptr ? call(command, values, context, rc) : 14;
}

const admServerAttributes* admServerListHead() {
  const auto call = SM_SERVICE(admServerListHead);
  return call != nullptr ? call() : nullptr;
}

void admServerListTruncate(const admServerAttributes* mark) {
  const auto call = SM_SERVICE(admServerListTruncate);
  if (call != nullptr) call(mark);
}

int admServerOpenCount(const char* serverName) {
  const auto call = SM_SERVICE(admServerOpenCount);
  return call != nullptr ? call(serverName) : 0;
}

int admSetListedServerAddress(const char* serverName, const char* hlAddress, const char* llAddress) {
  const auto call = SM_SERVICE(admSetListedServerAddress);
  return call != nullptr ? call(serverName, hlAddress, llAddress) : 26;
}

int admUpdateServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length, int kind) {
  const auto call = SM_SERVICE(admUpdateServerKey);
  return call != nullptr ? call(transaction, serverName, key, length, kind) : 14;
}

int smHasCapability(const unsigned char* caps, int bit) {
  const auto call = SM_SERVICE(smHasCapability);
  return call != nullptr ? call(caps, bit) : 0;
}

void smBoundAnswerWait(SessionDescriptor* session, int32_t ms) {
  const auto call = SM_SERVICE(smBoundAnswerWait);
  if (call != nullptr) call(session, ms);
}

void smCloseSession(SessionDescriptor* session) {
  const auto call = SM_SERVICE(smCloseSession);
  if (call != nullptr) call(session);
}

int smInit(int maxSessions, int startConsole, int refuseSessions) {
  const auto call = SM_SERVICE(smInit);
  return call != nullptr ? call(maxSessions, startConsole, refuseSessions) : SM_SERVICE_ABSENT;
}

void smQuerySessionAddress(const CommMethodVector* vector, char* address, char* extra) {
  const auto call = SM_SERVICE(smQuerySessionAddress);
  if (call != nullptr) call(vector, address, extra);
}

int smRecordClientKind(SessionDescriptor* session, uint8_t clientKind) {
  const auto call = SM_SERVICE(smRecordClientKind);
  return call != nullptr ? call(session, clientKind) : 0;
}

void smSignOnDone(SessionDescriptor* s) {
  const auto call = SM_SERVICE(smSignOnDone);
  if (call != nullptr) call(s);
}

int smWaitForInitialization() {
  const auto call = SM_SERVICE(smWaitForInitialization);
  return call != nullptr ? call() : SM_SERVICE_ABSENT;
}

int smCancelRestoreSess(tmTxnDesc* transaction, int32_t number) {
  const auto call = SM_SERVICE(smCancelRestoreSess);
  return call != nullptr ? call(transaction, number) : 4;
}

int smCancelSessionNum(admCmdDesc* command, int32_t number) {
  const auto call = SM_SERVICE(smCancelSessionNum);
  return call != nullptr ? call(command, number) : 4;
}

int smCancelSessionPtr(SessionDescriptor* session) {
  const auto call = SM_SERVICE(smCancelSessionPtr);
  return call != nullptr ? call(session) : SM_SERVICE_ABSENT;
}

int smPreemptSession(void* bitfileSession, const char* preemptor) {
  const auto call = SM_SERVICE(smPreemptSession);
  return call != nullptr ? call(bitfileSession, preemptor) : 11;
}

int smExecuteSession(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv, CommFlushRtn flush,
                     CommAbortRtn abort, CommQryMethodRtn qryMethod, CommQueryAddressRtn queryAddress,
                     CommAuthenticateRtn authenticate) {
  const auto call = SM_SERVICE(smExecuteSession);
  return call != nullptr ? call(handle, begin, send, recv, flush, abort, qryMethod, queryAddress, authenticate) : 3;
}

int SmAbortSession(SessionDescriptor* session, int reason) {
  const auto call = SM_SERVICE(SmAbortSession);
  return call != nullptr ? call(session, reason) : SM_SERVICE_ABSENT;
}

void SmClearSessionTxn(SessionDescriptor* session) {
  const auto call = SM_SERVICE(SmClearSessionTxn);
  if (call != nullptr) call(session);
}

void SmMediaEvent(void* session, int type, void* record) {
  const auto call = SM_SERVICE(SmMediaEvent);
  if (call != nullptr) call(session, type, record);
}

void SmSetSessionTxn(SessionDescriptor* session) {
  const auto call = SM_SERVICE(SmSetSessionTxn);
  if (call != nullptr) call(session);
}

void smDecrementMountCount(SessionDescriptor* session) {
  const auto call = SM_SERVICE(smDecrementMountCount);
  if (call != nullptr) call(session);
}

int smGetMountCount(const char* nodeName, uint32_t sessNum) {
  const auto call = SM_SERVICE(smGetMountCount);
  return call != nullptr ? call(nodeName, sessNum) : 0;
}

void smIncrementMountCount(SessionDescriptor* session) {
  const auto call = SM_SERVICE(smIncrementMountCount);
  if (call != nullptr) call(session);
}

void smLockAccounting() {
  const auto call = SM_SERVICE(smLockAccounting);
  if (call != nullptr) call();
}

void smMarkMountsEnding(SessionDescriptor* session) {
  const auto call = SM_SERVICE(smMarkMountsEnding);
  if (call != nullptr) call(session);
}

int smSetMaxSessions(void* value) {
  const auto call = SM_SERVICE(smSetMaxSessions);
  return call != nullptr ? call(value) : SM_SERVICE_ABSENT;
}

void smUnlockAccounting() {
  const auto call = SM_SERVICE(smUnlockAccounting);
  if (call != nullptr) call();
}

int smWaitForEndingMounts(const char* nodeName, uint32_t sessNum, int64_t boundMs) {
  const auto call = SM_SERVICE(smWaitForEndingMounts);
  return call != nullptr ? call(nodeName, sessNum, boundMs) : 0;
}

int SmAuthenticate(SessionDescriptor* session, const char* id, int kind, const char* password, int length) {
  const auto call = SM_SERVICE(SmAuthenticate);
  return call != nullptr ? call(session, id, kind, password, length) : SM_AUTH_ERROR;
}

int SmAuthenticateUser(SessionDescriptor* session, const char* nodePassword, const char* adminPassword, int nodeLength,
                       int adminLength, int* nodeResult, int* adminResult, int keepSessionKey) {
  const auto call = SM_SERVICE(SmAuthenticateUser);
  return call != nullptr ? call(session, nodePassword, adminPassword, nodeLength, adminLength, nodeResult, adminResult,
                                keepSessionKey)
                         : SM_AUTH_ERROR;
}

int SmSendAuthFailure(SessionDescriptor* session, int result) {
  const auto call = SM_SERVICE(SmSendAuthFailure);
  return call != nullptr ? call(session, result) : SM_SERVICE_ABSENT;
}

int SmSendAuthResult(SessionDescriptor* session, PackedDate nodeDate, PackedDate adminDate, int nodeResult,
                     int adminResult) {
  const auto call = SM_SERVICE(SmSendAuthResult);
  return call != nullptr ? call(session, nodeDate, adminDate, nodeResult, adminResult) : SM_SERVICE_ABSENT;
}

int SmSendAuthSuccess(SessionDescriptor* session, PackedDate date) {
  const auto call = SM_SERVICE(SmSendAuthSuccess);
  return call != nullptr ? call(session, date) : SM_SERVICE_ABSENT;
}

int SmSendSignOnResp(SessionDescriptor* session, int result, const char* infoText, const NodeAttributes* attributes) {
  const auto call = SM_SERVICE(SmSendSignOnResp);
  return call != nullptr ? call(session, result, infoText, attributes) : SM_SERVICE_ABSENT;
}

int admGetURLForServer(const char* serverName, char* url, int urlSize) {
  const auto call = SM_SERVICE(admGetURLForServer);
  return call != nullptr ? call(serverName, url, urlSize) : 26;
}

int smBeginPasswordCheck(int checkClass, const char* name) {
  const auto call = SM_SERVICE(smBeginPasswordCheck);
  return call != nullptr ? call(checkClass, name) : 1;
}

void smFailPasswordCheck() {
  const auto call = SM_SERVICE(smFailPasswordCheck);
  if (call != nullptr) call();
}

void smEndPasswordChecks() {
  const auto call = SM_SERVICE(smEndPasswordChecks);
  if (call != nullptr) call();
}
