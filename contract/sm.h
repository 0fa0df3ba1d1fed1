// sm: the session manager and the communication and session core. Sessions,
// the session table, verbs, sign-on, consoles, outbound sessions and the
// definitions of other servers. Each component of the session core keeps its
// declarations in a section of its own.
#pragma once

#include <cstdint>
#include <cstdio>

struct admCmdDesc;
struct SessionDescriptor;
struct SmAnchor;

// ===========================================================================
// QUERY SESSION and the SESSIONS table (session/query_session.cpp)
// ===========================================================================

// After event rules changed: rebuild the event vectors of every running
// node session (type 4) whose node name equals `nodeName`, or of all of
// them for exactly "*" (admElBuildClientVectors), and of every event-logging
// session from another server (type 12) whose name equals `serverName`, or
// all for "*" (admElBuildServerVectors). A failed build is reported as a
// diagnostic with the session's name and platform and the walk goes on.
// Both return 0.
int smUpdateClientEventVectors(const char* nodeName);
int smUpdateServerEventVectors(const char* serverName);

// QUERY SESSION [number] [FORMAT=STANDARD|DETAILED|GUI]
// [MINTIMETHRESHOLD=minutes] [MAXTHROUGHPUT=KB/s] on `command`'s tokens and
// stream: RC_OK, RC_SYNTAX, RC_NOMEMORY, RC_NOTFOUND.
int smQuerySession(admCmdDesc* command);
// The SESSIONS table callbacks (the shapes of sql/sql.h). The cursor is a
// 4-byte position: -1 before the first row, -2 after the last.
struct SqlValue;
int smSESSIONS_Open(void* query, void* txn, void** cursor);
int smSESSIONS_Reset(void* cursor, void* txn, SqlValue** startKey, int startPrefixCount, int startInclusive);
int smSESSIONS_Fetch(void* cursor, void* txn, SqlValue** row);
void smSESSIONS_Close(void* cursor, void* txn);
// The SESSIONS table's columns, in the order of the Fetch row.
struct SqlColumnDesc;
constexpr int SM_SESSIONS_COLUMNS = 20;
extern const SqlColumnDesc smSessionsColumns[SM_SESSIONS_COLUMNS];
// MAXSESSIONS, read under the session manager's mutex: 0 (1 without one).
int smGetMaxSess(int32_t* maxSessions);

// ===========================================================================
// Communication methods
// ===========================================================================

// CommMethodVector, psCommInit and psCommTerm (which stops the methods at
// HALT), the session locks, the outbound open routines and the TCP/IP and
// HTTP method are declared in contract/comm.h.
#include "contract/comm.h"

// ===========================================================================
// Session start
// ===========================================================================

// The entry of every inbound connection: a method's session thread calls it
// with the connection's handle and callbacks (Authenticate may be null) and
// it returns when the session is over: 0 after the session has ended, 3 when
// no session could be created.
int smExecuteSession(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv, CommFlushRtn flush,
                     CommAbortRtn abort, CommQryMethodRtn qryMethod, CommQueryAddressRtn queryAddress,
                     CommAuthenticateRtn authenticate);

struct SessionDescriptor;
struct NodeAttributes;  // the node services' record of an opened node

// The extended sign-on (SignOnEnhanced or SignOnEnhanced2) as the handlers
// and the node services see it. A `version` of -99 marks that none was
// received.
constexpr int SM_EXT_TEXT1_SIZE = 20 + 1;
constexpr int SM_EXT_TEXT_SIZE = 64 + 1;
constexpr int SM_EXT_MACHINE_ID_SIZE = 16;
constexpr int16_t SM_EXT_NONE = -99;
struct SignOnExtInfo {
  int16_t version;
  int16_t release;
  int16_t level;
  int16_t sublevel;
  uint16_t text1Length;
  uint16_t text2Length;
  uint16_t text3Length;
  uint16_t machineIdLength;
  char text1[SM_EXT_TEXT1_SIZE];
  char text2[SM_EXT_TEXT_SIZE];
  char text3[SM_EXT_TEXT_SIZE];
  unsigned char machineId[SM_EXT_MACHINE_ID_SIZE];
  int32_t flags;  // set by the node open: nonzero turns result 0 into 19
  // The session's tag in the node's cancelled-session list; empty counts as
  // "@".
  char sessionTag[SM_EXT_TEXT_SIZE];
};

// Sign-on results (byte 8 of SignOnResp).
enum SmSignOnResult {
  SIGNON_ACCEPTED = 0,
  SIGNON_TOO_MANY_SESSIONS = 1,
  SIGNON_PASSWORD_EXPIRED = 2,
  SIGNON_UNKNOWN_ID = 3,
  SIGNON_DISABLED = 5,
  SIGNON_OPENREG_NOT_ALLOWED = 6,
  SIGNON_LEVEL_TOO_LOW = 7,
  SIGNON_LEVEL_TOO_HIGH = 8,
  SIGNON_LOCKED = 11,
  SIGNON_NO_MEMORY = 13,
  SIGNON_NODE_OPEN_12 = 14,
  SIGNON_NODE_OPEN_11 = 15,
  SIGNON_INTERNAL_ERROR = 16,
  SIGNON_NODE_NOT_SERVER = 18,
  SIGNON_ACCEPTED_EXT_FLAG = 19,
  SIGNON_UNICODE_NOT_POSSIBLE = 20,
  SIGNON_ADMIN_IS_NODE = 21,
  SIGNON_NAS_MISMATCH = 23,
};

// Sends IdentifyResp: the send result (0 or -1).
int SendIdentifyResp(SessionDescriptor* session);
// Receives the extended sign-on into `extInfo` (may be null): 0, or -1 when
// the session is to be ended.
int RecvSignOnE(SessionDescriptor* session, SignOnExtInfo* extInfo);
// Fills `extInfo` (when not null; texts cut to their limits) and the
// session's four version fields from the variable area at `base`.
void SetNodeInfo(SessionDescriptor* session, SignOnExtInfo* extInfo, const unsigned char* base, int16_t version,
                 int16_t release, int16_t level, int16_t sublevel, uint16_t length1, uint16_t offset1,
                 uint16_t length2, uint16_t offset2, uint16_t length3, uint16_t offset3, uint16_t machineIdLength,
                 uint16_t machineIdOffset);
// Records the administrator id (from the variable area at `base`), its
// authority mask and the affinity id; takes a sibling's schedule name when
// the session has none.
void SetEnhancedAuth(SessionDescriptor* session, const unsigned char* base, uint16_t length, uint16_t offset,
                     uint16_t authMask, uint16_t affinityId);
// SendSignOnRespEx(session, result, 0, 0, infoText, nodeAttributes, 0).
int SmSendSignOnResp(SessionDescriptor* session, int result, const char* infoText, const NodeAttributes* attributes);
// Sends SignOnEResp (client nodes with capability 8) and then SignOnResp:
// 0 or the send error.
int SendSignOnRespEx(SessionDescriptor* session, int nodeResult, int adminResult, uint16_t authMask,
                     const char* infoText, const NodeAttributes* attributes, int32_t maxNumMP);
// Answers QueryConfig: 0, -1 when the send failed, -2 when the database
// server is not defined.
int SendQueryConfigResp(SessionDescriptor* session);
// The node conversion-state checks of a client node: 0 to go on (the stored
// state in `stateOut`), -1 after the refusal was sent (or without one when
// the node could not be resolved).
int CheckClientConversion(SessionDescriptor* session, int32_t* stateOut);
// Moves the node's conversion state on after a successful authentication:
// 0 or -1.
int UpdateClientConversion(SessionDescriptor* session, int32_t state);
// Copies the schedule name of a sibling client-node session of the same node
// whose number's low 16 bits equal this session's affinity id.
void GetSchedName(SessionDescriptor* session);
// The NAS file server's information for a NAS node: 0, or 2 (the storage
// agent has no storage plug-in, so always 2 here).
int GetNASNodeInfo(const char* nodeName, char* nasInfoOut, char* outB, char* outC);

// Sessions that the session start hands on to other subsystems: the HTTP
// method's sessions, the web console (first verb 0x5C) and the web proxy
// client (ProxyClient after Identify) of web administration, and the legacy
// client protocol (first verb SignOn1, left in the session's verb buffer) of
// the client node sessions. No result; the caller ends the session.
void SmHttpSession(SessionDescriptor* session);
void SmWebConsoleSession(SessionDescriptor* session);
void SmProxyClientSession(SessionDescriptor* session);
void NdExecuteZeltSession(SessionDescriptor* session);

// ===========================================================================
// Database-server client: transactions, locks and the operation queue
// ===========================================================================

struct tmidx;
struct admCmdDesc;

// Begins a transaction on the database server and fills `index` with the
// server's transaction index: the server's code (0 begun), or 7 when no
// session was free or the exchange broke (message 3602).
int smTmBegin(tmidx* index);
// Ends the transaction (`abort` 1 abort, 0 commit) after sending its queued
// table operations (a failed flush turns the end into an abort): 0, for a
// commit the server did not make the reason code of its answer, or 7 when the
// flush failed outright, no session was free or the exchange broke.
int smTmEnd(uint32_t word0, uint32_t word1, int abort);
// Asks the database server's lock manager for a lock (mode 1 to 6, `wait` 1
// to wait for it): the server's lock code (0 granted, 1 not granted to a
// request that must not wait), or 7 when the server could not be reached.
int smTmLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
             uint16_t keyLength, int mode, int wait);
// tmLockInOrder's locks asked of the database server on one session, all
// sent before the first answer is read (kernel/tm.h says what it answers);
// 7 for the first lock whose answer did not come.
struct TmLockAsk;
int smTmLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* asks, int count, int wait, int* refused);
// Releases a lock on the database server; no result.
void smTmUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                uint16_t keyLength);
// tmUnlockInOrder's locks released on the database server on one session,
// all sent before the first answer is read; no result.
void smTmUnLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count);
// Sends the transaction's queued table operations now: 0, or 7 when that failed.
int smFlushOpQueueImmediate(uint32_t word0, uint32_t word1);

// The client fills the kernel's vector SmTmClientVector (kernel/tm.h) with
// the calls above when it starts; the transaction and lock managers call
// through it.
#include "kernel/tm.h"

// ===========================================================================
// Session cancel
// ===========================================================================

// Cancels session `number` (every client-node session for 0) on behalf of the
// administrator of `command` (null: the console administrator SERVER_CONSOLE,
// outside any transaction): 0, or 4 when no session matched.
int smCancelSessionNum(admCmdDesc* command, int32_t number);
// The CANCEL SESSION command (number or ALL): a command return code
// (RC_OK, RC_SYNTAX, RC_ERROR, RC_NOAUTH, RC_NOTFOUND).
int smCancelSession(admCmdDesc* command);
struct tmTxnDesc;
struct OutputStream;
// Cancels session `number` when it runs a no-query restore (CANCEL RESTORE):
// 0, or 4 when none matched.
int smCancelRestoreSess(tmTxnDesc* transaction, int32_t number);
// Cancels session `number` for the database engine's diagnostic commands,
// message 490 to `stream` unless `quiet`: 0 cancelled, 20 already ending, 21
// not found or not cancellable.
int smKillSessionNumber(int32_t number, OutputStream* stream, int quiet);
// Pre-empts the session that holds `bitfileSession` for `preemptor` (null:
// no name): 0 when such a session exists, 11 (message 491) when none.
int smPreemptSession(void* bitfileSession, const char* preemptor);

// ===========================================================================
// Session cancel by descriptor (the resource waiter's time-out)
// ===========================================================================

struct SessionDescriptor;

// Cancels one session given its descriptor (message 490, termination reason
// "cancelled", the connection aborted) and removes the session's resource
// waiter (admResRemoveSess): 0. Called without the session manager's mutex
// and without the resource list locked.
int smCancelSessionPtr(SessionDescriptor* session);

// A test of a caller may set this hook to stand for the session table: while
// it is set the call goes to it instead. Returns the hook in force before.
typedef int (*SmCancelSessionPtrHook)(SessionDescriptor* session);
// Aborts the session's connection once: the handle is cleared first, the
// Abort callback runs with the session manager's mutex released. Called with
// that mutex held and returns with it held.
int AbortCommSess(SessionDescriptor* session);
SmCancelSessionPtrHook smSetCancelSessionPtrHook(SmCancelSessionPtrHook hook);

// ===========================================================================
// Session utilities
// ===========================================================================

// Ends a session with a termination reason: the first reason stays (a later
// call changes nothing); a scheduler session tells the central scheduler that
// its operation ended; a connection that is still there is aborted (its
// handle cleared first). Takes no lock: the caller holds the session
// manager's mutex where the fields are shared. 0.
int SmAbortSession(SessionDescriptor* session, int reason);

// The in-transaction flag that the receive path chooses its wait state by.
void SmSetSessionTxn(SessionDescriptor* session);
void SmClearSessionTxn(SessionDescriptor* session);

// Take and release the accounting mutex, which orders accounting records.
void smLockAccounting();
void smUnlockAccounting();

// The MAXSESSIONS callback of the option table: `value` points to an int32_t
// that becomes MAXSESSIONS for the next sign-on. 0.
int smSetMaxSessions(void* value);

// SHOW SESSIONS (nine lines per session, nothing when there is none) and
// SHOW NUMSESSIONS ("Number of client sessions: %ld").
void smShowSessions(OutputStream* stream);
void smShowNumSessions(OutputStream* stream);

// The report record (SmContextReport: the thread's number in, the count of
// its sessions and the number of the last one found out) is declared in
// database/dbvec.h, since the engine's diagnosis asks for it.
struct SmContextReport;


// The session part of the context report of `context`'s thread on `stream`
// (null: the console). `wait` 0 only tries the mutex five times, 500 ms
// apart. 0, or -1 without a session manager or when the mutex could not be
// had.
int smReportContext(SmContextReport* context, OutputStream* stream, int quiet, int wait);

// "name (platform)" of session `number` into `out`: at most `max` characters
// and the NUL; empty when there is no such session.
void smNodeInfoForSessId(uint32_t number, char* out, int max);

// Mount points held per (node name, session): sequential storage counts them
// up and down; smGetMountCount answers the sum of the node's other sessions.
void smIncrementMountCount(SessionDescriptor* session);
void smDecrementMountCount(SessionDescriptor* session);
int smGetMountCount(const char* nodeName, uint32_t sessNum);
// `session` has left its verb loop: the mount points it still holds are
// being given back, not used again.
void smMarkMountsEnding(SessionDescriptor* session);
// Waits, at most `boundMs`, until no other session of the node that is
// ending holds a mount point; then answers smGetMountCount.
int smWaitForEndingMounts(const char* nodeName, uint32_t sessNum, int64_t boundMs);

// Media states of a session and of a media-wait entry.
enum SmMediaState {
  SM_MEDIA_NONE = 0,
  SM_MEDIA_WAIT_MOUNT_POINT = 1,
  SM_MEDIA_WAIT_INPUT_MOUNT = 2,
  SM_MEDIA_WAIT_OUTPUT_MOUNT = 3,
  SM_MEDIA_WAIT_INPUT_ACCESS = 4,
  SM_MEDIA_WAIT_OUTPUT_ACCESS = 5,
  SM_MEDIA_READING = 6,
  SM_MEDIA_WRITING = 7,
};

// Media events (the `type` of SmMediaEvent).
enum SmMediaEventType {
  SM_MEDIA_EVT_MP_WAIT = 1,
  SM_MEDIA_EVT_MP_WAIT_END = 2,
  SM_MEDIA_EVT_IN_MOUNT_WAIT = 3,
  SM_MEDIA_EVT_IN_MOUNT_WAIT_END = 4,
  SM_MEDIA_EVT_OUT_MOUNT_WAIT = 5,
  SM_MEDIA_EVT_OUT_MOUNT_WAIT_END = 6,
  SM_MEDIA_EVT_IN_ACCESS_WAIT = 7,
  SM_MEDIA_EVT_IN_ACCESS_WAIT_END = 8,
  SM_MEDIA_EVT_OUT_ACCESS_WAIT = 9,
  SM_MEDIA_EVT_OUT_ACCESS_WAIT_END = 10,
  SM_MEDIA_EVT_IN_CURRENT = 20,
  SM_MEDIA_EVT_IN_RELEASED = 21,
  SM_MEDIA_EVT_OUT_CURRENT = 22,
  SM_MEDIA_EVT_OUT_RELEASED = 23,
};

// The record of a mount-point event (types 1, 2; 104 bytes). Side 1 input,
// 2 output, 3 both.
struct SmMountPointEventRecord {
  int32_t side;
  int32_t poolId;
  char poolName[31];
  char inputClass[31];
  char outputClass[34];
};
// The record of a volume event (the other types; 4,132 bytes).
struct SmVolumeEventRecord {
  int32_t poolId;
  char poolName[31];
  char volumeName[4097];
};

// The media callback that the node sessions register on their bitfile
// sessions (`session` is the SessionDescriptor, `record` one of the two
// records above, owned by the sender). Called on the thread that drives the
// storage-service session; no result.
void SmMediaEvent(void* session, int type, void* record);

// The session transaction thread's entry (`session` a SessionDescriptor):
// commits the session's deferred transaction each time it is asked to. No
// code of the storage agent starts it.
int SmSessTxnThread(void* session);

// ===========================================================================
// Password update and open registration sessions
// ===========================================================================

struct tmTxnDesc;

// The password update session (types 3 and 8) after sign-on: BeginTxn,
// VerUpd, EndTxn, answered by EndTxn with the outcome. `currentPassword`
// (`length` bytes) is the password the sign-on proved.
void SmPwUpdateSession(SessionDescriptor* session, const char* currentPassword, int length);
// Sets the node's password from the VerUpd verb `verb` received inside
// another session, in `transaction`: the reason code (0 done, 1, 6, 16, 17).
int SmSetNodePassword(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
struct SignOnExtInfo;
// The open registration session (type 2) after sign-on: BeginTxn, OpenReg,
// EndTxn. `ext` is the extended sign-on record (may be null), passed to the
// registration.
void SmOpenRegSession(SessionDescriptor* session, SignOnExtInfo* ext);

// ===========================================================================
// Session-type handlers and authentication (dispatch/session_handlers.cpp,
// session/signon_auth.cpp; see session/README.md, "Session-type handlers and
// sign-on authentication")
// ===========================================================================

struct SignOnExtInfo;

// The handler of each session type: opens the record of the id that signs on,
// answers SignOnResp, runs the password exchange, answers AuthResult, records
// the sign-on and runs the session loop of the type. They return when the
// session is over (or was refused); smExecuteSession then ends it.
void DoNodeOpenReg(SessionDescriptor* session, SignOnExtInfo* ext);         // type 2
void DoNodePasswordUpdate(SessionDescriptor* session, SignOnExtInfo* ext);  // type 3
void DoNodeGeneral(SessionDescriptor* session, SignOnExtInfo* ext);         // type 4
void DoNodeSched(SessionDescriptor* session, SignOnExtInfo* ext);           // type 5
void DoAdminRemoteConsole(SessionDescriptor* session);                      // type 6
void DoAdminGeneral(SessionDescriptor* session);  // types 7, 9, 15, 17 and those without a handler
void DoAdminPasswordUpdate(SessionDescriptor* session);                     // type 8
void DoAdminMountConsole(SessionDescriptor* session);                       // type 10
void DoNodeServer(SessionDescriptor* session, SignOnExtInfo* ext);          // type 11
void DoEventServer(SessionDescriptor* session, SignOnExtInfo* ext);         // type 12
void DoConfigServer(SessionDescriptor* session, SignOnExtInfo* ext);        // type 13
void DoRegServer(SessionDescriptor* session, SignOnExtInfo* ext);           // type 14
void DoLibraryServer(SessionDescriptor* session, SignOnExtInfo* ext);       // type 16
void DoDbServer(SessionDescriptor* session, SignOnExtInfo* ext);            // type 18
// The session start runs the handler of the session's type through
// smDispatchSession, handed at start-up.
#include "contract/dispatch_tables.h"

// Results of the authentication functions.
enum SmAuthCode {
  SM_AUTH_OK = 0,
  SM_AUTH_WRONG_PASSWORD = 1,
  SM_AUTH_ERROR = 2,      // communication, protocol or resource failure
  SM_AUTH_EXPIRED = 5,    // authenticated, password expired (SmAuthenticateUser)
  SM_AUTH_LOCKED = 11,    // SmAuthenticateUser
};
// The result byte of AuthResult.
enum SmAuthResultByte { SM_AUTHRESULT_SUCCESS = 1, SM_AUTHRESULT_FAILURE = 2, SM_AUTHRESULT_EXPIRED = 3 };
// The result bytes of AuthResultEx.
enum SmAuthExResultByte { SM_AUTHEX_SUCCESS = 1, SM_AUTHEX_FAILURE = 2, SM_AUTHEX_EXPIRED = 3, SM_AUTHEX_LOCKED = 4 };

// The server side of the SignOnAuth exchange proving the password of `id`
// (`kind` the client kind of the id): 0, 1 or 2, or 11 when the id was
// locked while the check waited for its turn (430 or 431 issued, nothing
// judged). `password` is not changed. On 0 and 1 the id's turn is held
// until the answer (smEndPasswordChecks): the caller records the outcome
// first.
int SmAuthenticate(SessionDescriptor* session, const char* id, int kind, const char* password, int length);
// The SignOnAuthEx exchange proving a node's and an administrator's password
// at once: 0 when it ran (each output 0 matched, 1 not), 11 when the node or
// the administrator (its output 11) was locked while the check waited for
// its turns, else 2. Turns as for SmAuthenticate.
int SmDualAuthenticate(SessionDescriptor* session, const char* nodeName, const char* nodePassword, int nodeLength,
                       const char* adminId, const char* adminPassword, int adminLength, int* nodeResultOut,
                       int* adminResultOut, int keepSessionKey);
// The client node's authentication: the results of the record opens go in
// (2 expired, 11 locked) and the exchange's come out (0, 1, 5, 11). 0, 1, 2,
// 5 or 11.
int SmAuthenticateUser(SessionDescriptor* session, const char* nodePassword, const char* adminPassword,
                       int nodeLength, int adminLength, int* nodeResult, int* adminResult, int keepSessionKey);
// Answers a client node's authentication with AuthResult or AuthResultEx.
int SmSendAuthResult(SessionDescriptor* session, PackedDate nodeDate, PackedDate adminDate, int nodeResult,
                     int adminResult);
// AuthResultEx: the send result, or 1 when the session key cannot be opened.
int SendAuthResultEx(SessionDescriptor* session, PackedDate nodeDate, PackedDate adminDate, int nodeResult,
                     int adminResult);
// AuthResult success with `date`, or AuthResult with result byte `result`.
// The answers (these, SmSendAuthResult and SendAuthResultEx) first end the
// password checks the thread holds (smEndPasswordChecks).
int SmSendAuthSuccess(SessionDescriptor* session, PackedDate date);
int SmSendAuthFailure(SessionDescriptor* session, int result);

// Turns of password checks (session/signon_gate.cpp). The checks of one name
// of a class are judged one after another, in the order they asked, in this
// process, whatever door or connection they came through; a check that
// failed keeps the name's turn for the failed-check delay, so guesses of one
// name run at two a second at most however many connections send them. A
// door takes the turn before anything can tell the client whether its
// password is right, counts a failure (admUpdateAdminSignOn,
// admUpdateNodeSignOn) while it holds it, and answers only after
// smEndPasswordChecks. SmAuthenticate and SmDualAuthenticate take the turns
// of their exchange themselves.
enum SmCheckClass { SM_CHECK_NODE = 1, SM_CHECK_ADMIN = 2, SM_CHECK_SERVER = 3 };
// The class of the names of a client kind (SmClientKind).
int smCheckClassOf(int clientKind);
// Waits for the turn of `name` in `checkClass`, held by this thread until
// smEndPasswordChecks: 0; 1 when the wait passed its bound (60 s on the
// program's clock), nothing held then. A name the thread holds already is
// not taken again.
int smBeginPasswordCheck(int checkClass, const char* name);
// A check of this thread failed: its turns pass on only after the delay.
void smFailPasswordCheck();
// Ends this thread's turns: after the failed-check delay (500 ms on the
// program's clock) when one of its checks failed, at once otherwise.
// Nothing held does nothing. The end of a session calls it as well.
void smEndPasswordChecks();
// The byte that overwrites password buffers of the sign-on and password
// exchanges once they are no longer needed (with pkWipe).
constexpr unsigned char SM_PASSWORD_WIPE = 0xA5;
// Authenticates another server (client kind 4) or a server signing on as a
// node, records the outcome and answers AuthResult: 0, 1 or 2. The password
// buffer is overwritten with 0xA5.
int AuthenticateServer(SessionDescriptor* session, char* password, int length, int expired, int verified,
                       PackedDate date);
int AuthenticateNodeServer(SessionDescriptor* session, char* password, int length, int expired, int verified,
                           PackedDate date, SignOnExtInfo* extInfo);
// A registering server proves that it knows this server's own password
// (overwritten with 0xA5): 0, 1 or 2.
int AuthenticateRegisterServer(SessionDescriptor* session, char* serverPassword);
// This server proves its own server password to the peer server: 0, 1 or 2.
int DualAuthServer(SessionDescriptor* session);

// ===========================================================================
// Session manager start-up (the server start-up calls these)
// ===========================================================================

// Creates the session manager (anchor slot 16) for `maxSessions` client
// sessions and starts the session monitor, and the local console session
// when `startConsole` is 1; `refuseSessions` 1 refuses every incoming
// connection (the stand-alone modes). 0, or -1 after a diagnostic.
int smInit(int maxSessions, int startConsole, int refuseSessions);
// Marks the end of the start-up: sessions may run their full course.
void smSetServerReady();

// ===========================================================================
// Session manager: the session table, numbers, descriptors, outbound sessions
// (session/session_manager.cpp; see session/README.md, "Session manager")
// ===========================================================================

// Session types (sessType).
enum SmSessionType {
  SM_SESS_OPEN_REG = 2,
  SM_SESS_NODE_PWD_UPDATE = 3,
  SM_SESS_NODE = 4,
  SM_SESS_NODE_SCHED = 5,
  SM_SESS_REMOTE_CONSOLE = 6,
  SM_SESS_ADMIN_FROM_SERVER = 7,
  SM_SESS_ADMIN_PWD_UPDATE = 8,
  SM_SESS_ADMIN = 9,
  SM_SESS_MOUNT_CONSOLE = 10,
  // 11 is SM_SESS_SERVER_AS_NODE
  SM_SESS_EVENT_SERVER = 12,
  SM_SESS_CONFIG_SERVER = 13,
  SM_SESS_REG_SERVER = 14,
  SM_SESS_ADMIN_RUN_ONLY = 15,
  SM_SESS_LIBRARY_SERVER = 16,
  SM_SESS_IMPORT = 17,
  SM_SESS_DB_SERVER = 18,
};

// The server capability bits that smInit sets (6 is listed three times).
constexpr int SM_CAPABILITY_TABLE_SIZE = 23;
extern const int CapabilityTable[SM_CAPABILITY_TABLE_SIZE];

// Capability bit n lies in byte n / 8 under the mask 0x80 >> (n % 8). Bits
// outside 0 to 127 are never set and test as 0.
void smSetCapability(unsigned char* caps, int bit);
int smHasCapability(const unsigned char* caps, int bit);

// 0 when the session manager exists, -1 after 3,000 tries 500 ms apart.
int smWaitForInitialization();
// 1 when anchor slot 16 holds the session manager, else 0.
int smInitializationIsComplete();

// A new descriptor in the table (number, slot, buffers, mutexes), owned by
// the calling thread; null when no memory or no session manager.
SessionDescriptor* BeginSession();
// Removes the session from the table (the later ones move up one slot),
// frees everything it holds and the descriptor. A descriptor that is not in
// its slot stops the server (SMSESS078).
void EndSession(SessionDescriptor* session);

// Records the client kind of a signing-on session: kind 2 is counted against
// MAXSESSIONS (the session being signed on included). 1 when the count now
// exceeds MAXSESSIONS (the sign-on must be refused; EndSession counts it down
// again), else 0.
int smRecordClientKind(SessionDescriptor* session, uint8_t clientKind);

// Opens an outbound session of type 5, 7, 11-14, 16, 17 or 18 to `name` at
// `address`/`port` over method `method` (1 TCP/IP): the session, or null
// (message 2572 for another type, 2717 for a method without a routine).
SessionDescriptor* smOpenSession(uint8_t sessType, int32_t nodeId, const char* name, int32_t method,
                                 const char* address, const char* port);
// Flushes and aborts the connection of an outbound session, then EndSession.
void smCloseSession(SessionDescriptor* session);
// A bound in milliseconds on each wait of the session's receives for its
// peer (a TCP/IP connection's; 0 removes it): a longer wait fails the
// receive as a broken connection does. For exchanges that a sound peer
// answers at once, so that a peer that stopped answering is given up.
void smBoundAnswerWait(SessionDescriptor* session, int32_t ms);
// 1 when a receive of the session failed because it waited out that bound.
int smAnswerWaitPassed(SessionDescriptor* session);
// The bound of the storage agent's exchanges with its database server that
// are answered at once (the sign-on, BeginTxn, Ping).
constexpr int32_t SM_DB_SERVER_ANSWER_MS = 15000;

// The central scheduler's calls (session/sched_sessions.cpp).
struct NodeElement;  // schedule/cs.h
// Opens an outbound scheduler session to the node, sends CSSchedPing with
// its name and closes the session: 0 sent, -1 not opened or not sent.
int smPingClient(int32_t nodeId, const char* nodeName, int32_t method, const char* address, const char* port,
                 uint32_t* sessionNumber);
// 1 when an open scheduler session of the node runs the schedule (a name of
// `nameLength` bytes) for that scheduled start, else 0.
int smFindSchedSession(int32_t nodeId, const char* scheduleName, int nameLength, PackedDate scheduledDate);
// Removes from the list (and frees) the nodes that hold a scheduler session.
void smRemoveActiveSchedSessions(NodeElement** list);
// A connection died: the first session with that number gets termination
// reason 1 unless it has a reason already.
void smKillSession(int32_t sessNum);
// Both texts empty (address COMM_ADDRESS_SIZE, extra COMM_PORT_SIZE bytes),
// then filled by the connection's QueryAddress when it has one.
void smQuerySessionAddress(const CommMethodVector* vector, char* address, char* extra);
// Sets server capability 22 when the storage plug-in offers handle 1 and 27
// when it offers handle 3.
void SetServerPluginBits(SmAnchor* smv);

// ===========================================================================
// Session monitor
// ===========================================================================

// The session monitor's thread entry (started detached by smInit).
int SmMonitorThread(void* unused);

// ===========================================================================
// Database-server client: the exchanges of the server start-up
// ===========================================================================

struct OptionValue;

// Asks the database server to cancel the sessions left from this agent's
// previous run (those begun before the start time in the server options):
// 0; 2 when the start time is no valid date; 3 without memory; 8 when no
// database-server session can be had or the exchange fails.
int smCancelOldSess();
// The database server's value of the option `name` into `value` (a text is
// a tracked copy that the caller frees): 0; the server's code (802 no such
// option); 2 for an empty name; 3 without memory; 8 when no session can be
// had or the exchange fails.
int smQueryServerOption(const char* name, OptionValue* value);
// Tells the database server that the policy domains loaded for this agent
// are no longer needed: domain 0 with scope 1 releases all, scope 2 one.
void smReleaseDomain(int32_t domainId, int scope);
// Aligns the local time adjustments with the database server's clock;
// message 3602 when the server cannot be reached. No result.
void smAdjustTime();

// The four calls above go through this operation vector, which the
// database-server client fills when it starts (and a test fills with a
// scripted database server). An empty slot answers as a database server
// that cannot be reached: 8, nothing, or message 3602 for smAdjustTime.
struct SmDbStartupVector {
  int (*cancelOldSess)();
  int (*queryServerOption)(const char* name, OptionValue* value);
  void (*releaseDomain)(int32_t domainId, int scope);
  void (*adjustTime)();
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
SmDbStartupVector smSetDbStartupVector(const SmDbStartupVector* vector);
// The vector in force (a copy).
SmDbStartupVector smGetDbStartupVector();
