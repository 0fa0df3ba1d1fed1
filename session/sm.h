// sm: the session manager and the communication and session core. Sessions,
// the session table, verbs, sign-on, consoles, outbound sessions and the
// definitions of other servers. Each component of the session core keeps its
// declarations in a section of its own.
#pragma once

#include <cstdint>
#include <cstdio>

// ===========================================================================
// Server definitions and the server list
// ===========================================================================

// The SETSTORAGESERVER mode: `text` (`length` characters) holds the keyword
// words of the command line. Appends the definition of the database server to
// the device configuration files and its name to the option file; 0, or 1
// after its messages.
int admSetStorageServer(const char* text, int length);

// (session/server_defs.cpp; see session/README.md, "Server definitions")
constexpr int ADM_SRV_NAME_SIZE = 64 + 1;
constexpr int ADM_SRV_HLA_SIZE = 64 + 1;
constexpr int ADM_SRV_LLA_SIZE = 32 + 1;
constexpr int ADM_SRV_PASSWORD_SIZE = 64 + 1;
constexpr int ADM_SRV_FIRST_ID = 5;

// One definition of another server. The node password and the validation
// key are kept apart: storing a key never loses the node password.
struct admServerAttributes {
  int32_t kind;                          // 3
  int32_t commMethod;                    // 1 TCP/IP
  int32_t hasServerPassword;             // cleared when a validation key is stored
  int32_t delGracePeriod;                // days, 5 when not given
  char hlAddress[ADM_SRV_HLA_SIZE];
  char llAddress[ADM_SRV_LLA_SIZE];
  char nodeName[ADM_SRV_NAME_SIZE];      // empty when not given
  char password[ADM_SRV_PASSWORD_SIZE];  // node password (this server signing on as a node)
  int32_t passwordLength;
  char validationKey[ADM_SRV_PASSWORD_SIZE];
  int32_t keyLength;                     // 0 until a key is stored
  char serverName[ADM_SRV_NAME_SIZE];
  char serverPassword[ADM_SRV_PASSWORD_SIZE];
  int32_t serverPasswordLength;
  char connectAsName[ADM_SRV_NAME_SIZE]; // filled in the copy of admOpenServer: this server's name
  int32_t crcMode;                       // 0 in the copy of admOpenServer
  int32_t id;
  admServerAttributes* next;
};

struct admCmdDesc;
struct tmTxnDesc;

// A DEFINE SERVER line of the device configuration file (`command` holds the
// line; `context` must not be null): adds the definition at the head of the
// list. *rc and the result: 0, 3 bad line, 5 no memory, 14.
int admProcessServer(admCmdDesc* command, void* values, void* context, int* rc);
// A library manager not yet listed: adds its definition from the database
// server's rows; 0 also when it is listed already, 26, 5, 14.
int admAddToServerList(const char* serverName);
// Copies the definition of `serverName` (with this server's name as the
// connect-as name) and its node password: 0, or 26 when it is not listed or
// lacks an address. Any out pointer may be null; `password` holds
// ADM_SRV_PASSWORD_SIZE bytes.
int admOpenServer(const char* serverName, int32_t* id, char* password, int32_t* passwordLength,
                  admServerAttributes* copy);
// Replaces the addresses of the listed definition of `serverName` (a null
// or empty address is left as it is), so that the next session opened to
// that server uses them: 0, or 26 when it is not listed.
int admSetListedServerAddress(const char* serverName, const char* hlAddress, const char* llAddress);
// Releases a reference of the open-server list (admOpenServer takes none).
void admCloseServer(const char* serverName);
// 26 without the administration record, else *id 0 (this server) and 0.
int admGetServerId(int32_t* id);
// The URL stored for a server: 0, 26 no row, 10 lock refused, 14.
int admGetURLForServer(const char* serverName, char* url, int urlSize);
// The definition's server password (empty and 0 when not listed); 0.
int admGetServerPW(const char* serverName, char* password, int32_t* length);
// The stored validation key (`key` ADM_SRV_PASSWORD_SIZE bytes): 0, 14 when
// the server is not listed.
int admGetServerKey(const char* serverName, char* key, int32_t* length);
// Kinds 1 and 2 store the validation key (14 when not listed); any other kind
// 0 without effect.
int admUpdateServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length,
                       int kind);
// In the server role, once the device configuration file is read: the
// definitions of the catalogue ("Server.Connect" and "Server.Connect.Info")
// replace the listed definitions of the same name and are added to the
// list, and the listed definitions without rows are stored as rows. 0
// elsewhere; 5, 14 or 20 after a message (the list stays usable).
int admSyncServerRows();
// In the server role, with a transaction: stores the validation key in the
// definition's information row (0 also when it has none); 14 after a
// message. 0 without effect elsewhere.
int admStoreServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length);
// 1 for a text of the names and passwords that SETSTORAGESERVER takes:
// upper-case letters, digits, "_", ".", "-" and "+", not empty; else 0.
int admIsServerNameText(const char* text);
// The key number of stored passwords derived from `name`; 0.
int AdmServerGetEncryptionKey(const char* name, uint32_t* keyNumber);
// This server's validation key (`key` at least 15 bytes, ended by a zero); 0.
int admGenerateServerKey(const char* serverName, char* key, int32_t* length);
// Stores a new password of a defined server (`nodeFlag` 1 the node
// password): 0, 1 no row, 7 invalid, 10/11/12/14.
int admSetSrvPw(tmTxnDesc* transaction, const char* serverName, const char* password, int32_t length,
                int nodeFlag);
// Writes the server lines of the device configuration file (in the server
// role the catalogue's, then the listed definitions without a row), then
// this server's SET SERVERNAME, SERVERPASSWORD (always enciphered),
// SERVERHLADDRESS and SERVERLLADDRESS lines, adding the bytes written to
// *bytes: 0; 3 a write error or a value that would change the next reading
// of its line (a blank, quote or control character; after a diagnostic); 14.
int admWriteServers(tmTxnDesc* transaction, FILE* file, uint64_t* bytes);
// Appends the SETSTORAGESERVER lines to every DEVCONFIG file and the
// SERVERNAME line to the option file: 0, 14, 269 no DEVCONFIG file.
int admAppendServer(const char* serverName, const char* serverPassword, const char* hlAddress,
                    const char* llAddress, const char* myName, const char* myPassword, const char* myHlAddress);
// Records a sign-on of another server: 0, 1 no row, 11, 12, 14, 20.
int admUpdateServerSignOn(const char* serverName, const char* platform, int success, int version, int release,
                          int level, int sublevel);
// The database server's name (empty when none is known).
const char* admGetDbServerName();
// The names of the server definitions (of the server groups) that match the
// upper-cased comma-separated pattern list, as a string list: 0, 4 without
// memory, 14 on a table failure.
int admMatchServers(tmTxnDesc* transaction, const char* pattern, char*** list);
int admMatchSrvGroups(tmTxnDesc* transaction, const char* pattern, char*** list);

// Hexadecimal helpers of the stored-password form. ConvertToHex writes two
// lower-case digits a byte and a closing zero (`out` 2 * length + 1 bytes);
// ConvertFromHex gives the number of bytes, or -1 for an odd length or a
// character that is not a hexadecimal digit. hctouc gives 70 for a non-digit.
void ConvertToHex(const unsigned char* bytes, int length, char* out);
int ConvertFromHex(const char* text, unsigned char* out, int outSize);
unsigned char hctouc(char c);
unsigned char hcpairtouc(const char* pair);

// The definitions, newest first (null when none): for tests and SHOW code.
const admServerAttributes* admServerListHead();
// Removes (and frees) every definition added after `mark`, an earlier
// admServerListHead() (null: all), so that the ids start again after the
// mark's. For the device configuration reader, which keeps only the
// definitions of the file that succeeds: call it only while no other thread
// walks the list (start-up, the stand-alone modes).
void admServerListTruncate(const admServerAttributes* mark);
// Empties the list and resets the ids (tests only).
void admServerListResetForTest();
// How many opens of the definition `serverName` are held (admOpenServer
// without its admCloseServer yet): for tests and SHOW code.
int admServerOpenCount(const char* serverName);

// The server validation key setting (14 characters); never logged or traced.
constexpr int ADM_SERVER_KEY_LENGTH = 14;
// Replaces the setting: 0, or -1 unless `key` has exactly 14 characters.
int admSetServerValidationKey(const char* key);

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
// HTTP method are declared in session/comm.h.
#include "session/comm.h"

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
void SmExecuteZeltSession(SessionDescriptor* session);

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
// Session descriptor and the session manager's record: the fields that the
// verb transport (session/verb_framing.cpp) uses. The session manager adds
// the rest of each record's fields to these definitions.
// ===========================================================================

#include "kernel/date.h"
#include "kernel/strutil.h"

// Session states: the verb transport sets 3, 4 or 5 for the length of a wait
// and puts the state it found back afterwards.
enum SmSessionState {
  SESS_STATE_STARTING = 0,
  SESS_STATE_ENDING = 1,
  SESS_STATE_RUNNING = 2,
  SESS_STATE_IDLE_WAIT = 3,  // waiting for a request outside a transaction
  SESS_STATE_SEND_WAIT = 4,
  SESS_STATE_RECV_WAIT = 5,  // waiting for the peer inside a transaction
};

// Why a session ended; 0 while it has not. The first reason set stays.
enum SmTermReason {
  SESS_TERM_NONE = 0,
  SESS_TERM_COMM_FAILURE = 1,
  SESS_TERM_COMM_TIMEOUT = 2,
  SESS_TERM_IDLE_TIMEOUT = 3,
  SESS_TERM_CANCELLED = 4,
  SESS_TERM_PROTOCOL_ERROR = 5,
  SESS_TERM_RESOURCE_FAILURE = 6,
  SESS_TERM_DATA_ERROR = 7,
  SESS_TERM_PREEMPTED = 8,
  SESS_TERM_THROUGHPUT = 9,
};

// The VALIDATEPROTOCOL mode of the peer: which verbs travel behind a CRC verb.
enum SmCrcMode {
  SM_CRC_NO = 0,
  SM_CRC_DATAONLY = 1,
  SM_CRC_ALL = 2,
  SM_CRC_UNSET = 3,  // until sign-on sets it from the node's or server's definition
};

// Client kinds.
enum SmClientKind { SM_CLIENT_ADMIN = 1, SM_CLIENT_NODE = 2, SM_CLIENT_SERVER_AS_NODE = 3, SM_CLIENT_SERVER = 4 };

// The session type of a server that signs on as a node.
constexpr int SM_SESS_SERVER_AS_NODE = 11;

constexpr int SM_NODE_NAME_SIZE = 64 + 1;
constexpr int SM_PLATFORM_SIZE = 16 + 1;
constexpr int SM_SESSION_KEY_LENGTH = 8;
constexpr int SM_LANGUAGE_SIZE = 256 + 1;
constexpr int SM_COMM_METHOD_SIZE = 15 + 1;
constexpr int SM_TXN_CONDITIONS = 4;
constexpr int SM_VERB_BUFFER_SIZE = 512;  // staging and push buffers at creation

struct OutputStream;

struct SessionDescriptor;
struct SmAffinityCluster;
struct staTxnCache;

constexpr int SM_CAPABILITY_BYTES = 16;
constexpr int SM_INITIAL_TABLE_SIZE = 16;
constexpr int SM_MOUNT_HASH_BUCKETS = 257;

// The session manager's record (anchor slot 16, created by smInit, never
// freed). The outbound open-routine table is kept by session/comm_methods.cpp
// (smOutBound* in session/comm.h).
struct SmAnchor {
  MutexHandle mutex;  // guards the session table and the shared fields of every descriptor
  MutexHandle auxMutex;            // the session-transaction hand-off
  int32_t reserved;
  uint32_t lastSessNum;            // last session number handed out
  SessionDescriptor** sessTable;   // live sessions packed at the front, in the order they began
  int32_t sessTableSize;           // capacity: 16, 24, 36, 54, ...
  int32_t sessCount;
  int32_t maxSessions;             // MAXSESSIONS (0 in the stand-alone modes)
  unsigned char serverCaps[SM_CAPABILITY_BYTES];
  int32_t verbCheck;               // VERBCHECK
  int32_t sessionsRefused;         // 1: every incoming connection is refused
  int32_t serverReady;
  ConditionHandle newSessCond;     // the session monitor sleeps here while the table is empty
  ConditionHandle abortDoneCond;   // a session's end waits here for the aborts of its connection under way
  int32_t monitorWaiting;
  int32_t monitorThread;           // the monitor's thread number, joined when it is stopped; -1 when none
  int32_t clientSessCount;         // signed-on sessions of client kind 2, counted against maxSessions
  int32_t pendingSignOns;          // sessions with signOnPending set
  // The pool of sessions to the database server (its client fills these).
  SessionDescriptor* tbSessFirst;
  SessionDescriptor* tbSessLast;
  int32_t tbPoolMax;               // STAMAXPOOLEDSESSIONS
  int32_t tbPoolCount;
  ConditionHandle tbPoolFreeCond;
  ConditionHandle tbPoolEmptyCond;
  MutexHandle tbPoolMutex;
  int32_t tbPoolFreeWaiters;
  int32_t tbPoolEmptyWaiters;
  int32_t tbCheckActive;           // a pool check pings the idle sessions (takers and givers wait)
  int32_t tbServerBigEndian;       // the database server announced big-endian byte order
  void** mountCountHash;           // 257 bucket heads of the mount-point counts
  MutexHandle acctMutex;           // serialises the writing of accounting records
  MutexHandle affinityMutex;       // guards affinityList
  SmAffinityCluster* affinityList;
  MutexHandle nqrMutex;            // the no-query-restore wait of the node session
  staTxnCache* staCaches;          // the agent transaction caches (table/stacache.cpp), under mutex
};

// One affinity cluster ("AFFNDESC"): the sessions of one client operation
// whose master waits until the others have counted their statistics. The
// client node session creates and keeps it; EndSession counts down.
struct SmAffinityCluster {
  char eyeCatcher[8];
  SmAffinityCluster* next;
  uint16_t affinityId;
  uint16_t sessionCount;
  int32_t remaining;
  ConditionHandle condition;       // the master waits here
  PackedDate created;
  // The node whose sessions form the cluster (ids of two nodes never mix),
  // the session that will delete it (0 none) and the sessions' totals.
  int32_t nodeId;
  uint32_t cleaner;
  HiLo64 bytesSent, bytesReceived, backupBytes, restoreBytes, archiveBytes, retrieveBytes;
  uint32_t failedArchive, failedRetrieve, failedBackup, failedRestore;
  uint32_t idleWait, commWait, mediaWait;
};

// One entry of a session's media-wait list (a storage pool on which the
// session has media activity). A name lives in its inline buffer, or in an
// allocated copy (tracked memory) when it does not fit.
struct SmMediaWaitInfo {
  SmMediaWaitInfo* next;
  int32_t poolId;
  int32_t state;
  int32_t waitingForInput;
  int32_t waitingForOutput;
  PkTime start;
  char* inputClass;
  char* outputClass;
  char* inputVolume;
  char* outputVolume;
  char poolName[30 + 1];
  char inputClassBuf[29 + 1];
  char outputClassBuf[29 + 1];
  char inputVolumeBuf[511 + 1];
  char outputVolumeBuf[511 + 1];
};

// The record in anchor slot 16, or null while there is no session manager.
SmAnchor* smGetAnchor();
// Accepted connections whose sign-on has not completed (the communication
// methods refuse new ones past SM_MAX_PENDING_SIGNONS), and the bound in
// seconds after which the session monitor closes such a connection (the
// COMMTIMEOUT option; SM_SIGNON_BOUND_SECONDS without options).
constexpr int SM_MAX_PENDING_SIGNONS = 64;
constexpr int SM_SIGNON_BOUND_SECONDS = 60;
int smPendingSignOns();
// The same bound for the connections of one peer address, so that one
// address cannot take all of the room above from every other client.
constexpr int SM_MAX_PENDING_SIGNONS_PER_ADDRESS = 16;
// The sessions not signed on yet whose peer address is `address`.
int smPendingSignOnsFrom(const char* address);

struct SmServSess;

// One session ("SESSDESC"). Under the session manager's mutex: termReason,
// state, savedState, waitStart, the statistics and the connection (another
// thread may set the reason and abort the connection at any time). The rest
// belongs to the session's own thread.
struct SessionDescriptor {
  char eyeCatcher[8];
  // Aborts of the connection under way on other threads (under the table's
  // mutex): the session stays in the table, and its connection alive, until
  // they are done.
  int32_t abortsInFlight;
  uint8_t sessType;
  uint32_t sessNum;
  int32_t termReason;              // SmTermReason
  int32_t state;                   // SmSessionState
  int32_t savedState;
  int64_t waitStart;               // pkMonotonicMs() when the current wait began
  unsigned char* verbBufPtr;       // verb staging buffer: every received verb lands here
  uint32_t verbBufSize;
  int32_t pushedVerb;              // 1: the push buffer holds the verb the next receive returns
  unsigned char* pushBufPtr;
  uint32_t pushBufSize;
  int32_t dataPending;             // -1 while no object data stream is being received
  uint32_t lastVerb;               // code of the last verb sent or received
  int32_t lastVerbDirection;       // SM_VERB_SENT or SM_VERB_RECEIVED (session/verb.h)
  int32_t inTxn;                   // a client transaction is open
  int32_t crcMode;                 // SmCrcMode
  int32_t crcPending;              // a CRC verb announced the next verb
  uint32_t expectedVerbCrc;
  uint32_t expectedDataCrc;
  uint32_t expectedVerbCode;
  int32_t crcFailed;               // a CRC did not match
  int32_t crcIgnoredMsgIssued;     // message 1859 was issued
  uint8_t clientKind;              // SmClientKind
  char nodeName[SM_NODE_NAME_SIZE];
  char platform[SM_PLATFORM_SIZE];
  // The 16 capability bytes the client announced in SignOn (bytes 26-41):
  // capability n is the bit 0x80 >> (n % 8) of byte n / 8. Verb validation
  // reads capability 18 (low-level qualifiers of up to 512 bytes).
  unsigned char clientCaps[16];
  int32_t hasSessionKey;
  unsigned char sessionKey[SM_SESSION_KEY_LENGTH];
  SmServSess* servSess;            // the outbound server session this one belongs to, or null
  HiLo64 bytesSent;
  HiLo64 bytesReceived;
  Statistic recvWait;              // receive waits in milliseconds, sampled while INSTR is traced
  uint32_t commWaitMs;             // sends, and receives inside a transaction
  uint32_t idleWaitMs;             // receives outside a transaction
  CommMethodVector comm;           // the connection; handle null once it was aborted

  // --- The session manager's fields (BeginSession sets them, EndSession
  // frees what they hold).
  PackedDate startDate;            // creation, local time
  int32_t index;                   // slot in sessTable
  int32_t txnGroupMax;             // TXNGROUPMAX at creation
  int32_t commTimeout;             // COMMTIMEOUT (seconds) at creation
  int32_t idleTimeout;             // IDLETIMEOUT (minutes) at creation
  char language[SM_LANGUAGE_SIZE]; // locale of the session's messages
  char langInfo[SM_LANGUAGE_SIZE]; // the raw language field of SignOn
  OutputStream* outStream;         // output of the command an administrative session runs
  void* sqlHandle;
  char commMethod[SM_COMM_METHOD_SIZE];  // QryMethod's name
  char address[COMM_ADDRESS_SIZE];       // peer address, empty when the method has none
  char port[COMM_PORT_SIZE];
  void* bfSession;                 // bitfile session
  void* importCtx;                 // import context of the session
  void* exportCtl;                 // export control of the export verbs (SmFreeExportCtl frees it)
  void* restoreCtx;
  int32_t restoreActive;           // a no-query restore runs (restoreCtl)
  void* restoreCtl;
  unsigned char* eventVectors;     // client-event enablement vectors (tracked memory)
  uint32_t eventVectorsSize;
  uint16_t affinityId;             // from the extended sign-on; 0 when none
  PackedDate throughputStart;      // first data received
  int32_t threadId;
  int32_t unicodeSession;
  int32_t otherNodeType;
  int32_t verifyResult;            // 0 none, 1 verified, 2 resynchronised
  int32_t nodeId;
  char owner[SM_NODE_NAME_SIZE];
  // The backup group the client has open: its type (0 none) and its
  // leader's object id; the group verbs set them and the commit of the
  // client's transaction copies them into its update queue.
  uint8_t groupType;
  uint64_t groupLeaderId;
  char adminId[SM_NODE_NAME_SIZE];
  uint16_t adminAuthMask;
  uint16_t clientVersion;
  uint16_t clientRelease;
  uint16_t clientLevel;
  uint16_t clientSublevel;
  uint8_t configFlag;
  uint8_t clientCharSet;           // 21 ASCII, 22 EBCDIC
  uint8_t peerCharSet;
  int32_t maxNumMP;
  int32_t subfileStored;
  int32_t authRequired;            // the password exchange must run
  int32_t signOnPending;           // an accepted connection that has not signed on yet
  int32_t signOnTimedOut;          // the monitor closed it for want of a sign-on (message 489)
  int32_t nameInvalid;             // SignOn (1) or SignOnEnhanced (2) named an id with control characters
  unsigned char returnKey[SM_SESSION_KEY_LENGTH];
  char schedOpName[30 + 1];
  PackedDate schedOpDate;
  char schedName[31 + 1];
  int32_t schedResultCode;         // the failure code the client reported for its schedule (CSResults), else 0
  uint16_t objectHdrLeft;
  unsigned char* objectHdrPtr;
  // Object data transfer (session/data_verbs.cpp; session/README.md, "Data
  // verbs"). Zero at creation; the node session sets the modes and flags
  // before a store or a restore.
  int16_t objectHeaderSize;        // -1 or 0 unknown, -2 or below: the object has no header
  int32_t newRetrieve;             // the next bytes sent start an object
  int32_t sendPartialData;         // a partial retrieve
  int32_t partialObjDataOk;        // this retrieve uses the partial form (the client takes PartialObjData)
  int32_t extendedDataOk;          // the client takes ExtendedData
  int32_t enhancedInsNormOk;       // the client takes BackInsNormEnhanced
  int32_t sendHeaderUnchanged;     // send a stored header as it stands
  uint16_t verbHdrPushLen;         // bytes of the object header's first four collected
  unsigned char verbHdrPush[4];
  uint16_t objectHdrSkipped;       // header bytes consumed so far
  uint32_t objectHdrGathered;      // header bytes gathered in the staging buffer
  int32_t nqrMode;                 // restore mode of a no-query restore (0: none)
  int32_t objectState;             // SmObjectState
  int32_t confirmMode;             // 0 and 2: after every header; 1: objects >= the size threshold
  uint32_t confirmSizeThreshold;
  uint32_t confirmByteThreshold;   // 65,528 when the client asks for it, else 0
  int32_t confirmInterval;         // data verbs per Confirm in a no-query restore
  int32_t confirmCount;            // data verbs since the last Confirm
  HiLo64 objectSize;               // size of the object being restored (the node session's)
  HiLo64 objectBytes;              // bytes of the current object moved so far
  int32_t firstByteCheck;          // armed: the first byte of a store must not be 1
  int32_t firstByteCheckFailed;
  uint32_t dataCrc;                // running CRC of the data verb being received
  // Restore or query of a backup set (SmSendObject).
  int32_t backupSetMode;           // SmBackupSetMode
  const char* backupSetFsPattern;  // encoded file-space pattern of the query (kernel/wildcard.h)
  int32_t backupSetFsPatternLength;
  void* objectSession;             // the object session whose query selects objects
  struct tmTxnDesc* backupSetTxn;  // local transaction of the objects forwarded
  HiLo64 txnBytes;                 // bytes of the objects restored in that transaction
  uint32_t txnObjects;
  HiLo64 txnByteLimit;             // the client's byte limit of a transaction (0: none)
  // Statistics of the session's data (under the session manager's mutex).
  uint32_t archiveInsCount;
  HiLo64 archiveInsBytes;
  uint32_t archiveRetrCount;
  HiLo64 archiveRetrBytes;
  uint32_t backupInsCount;
  HiLo64 backupInsBytes;
  uint32_t backupRestCount;
  HiLo64 backupRestBytes;
  uint32_t hsmInsCount;            // space-managed objects inserted
  HiLo64 hsmInsBytes;
  uint32_t hsmRecallCount;         // space-managed objects recalled
  HiLo64 hsmRecallBytes;
  PkTime sessStart;                // creation (pkSubTime gives the duration)
  uint32_t mediaWaitMs;
  // Affinity: master of its cluster's backup, restore, archive or retrieve.
  int32_t affinityMasterBackup;
  int32_t affinityMasterRestore;
  int32_t affinityMasterArchive;
  int32_t affinityMasterRetrieve;
  int32_t affinityState;           // -1 not in a cluster, 0 statistics not yet counted
  int32_t mediaWaitInput;
  int32_t mediaWaitOutput;
  SmMediaWaitInfo* mediaWaitList;
  MutexHandle mediaListMutex;      // guards mediaWaitList
  MutexHandle sessMutex;           // the session's own mutex
  int32_t closePending;
  int32_t dbTxnInUse;
  SessionDescriptor* prevTbSess;   // links of the database-server session pool
  SessionDescriptor* nextTbSess;
  int64_t tbReleasedMs;            // pkMonotonicMs() when the pool last took the session back
  // Session-transaction hand-off.
  int32_t txnHandoff;
  void* deferredTxn;
  ConditionHandle txnConds[SM_TXN_CONDITIONS];  // request, results, done, ended
  int32_t txnCondFlags[SM_TXN_CONDITIONS];
  int32_t nodeSessStarted;
  uint8_t nasFlag;
  int32_t clientCounted;           // counted in clientSessCount (EndSession counts it down)
  // Media state (SmMediaState) and when it began; mediaWaitMs accumulates
  // every stretch with at least one media-wait entry (session utilities).
  int32_t mediaState;
  PkTime mediaStart;
  // Session-transaction thread: txnCondFlags are the request, results,
  // done-wanted and thread-ended flags, beside its update queue and vote.
  void* txnUpdateQueue;
  int32_t txnVote;
  int32_t txnReason;
  // The inventory batch that the session's changes travel in to the
  // database server (storage agent; table/dbclient_tables.cpp), or null.
  unsigned char* invBatch;
  // The node's store attributes from its sign-on (file aggregation, the
  // aggregate size estimate, keep the mount point between objects) and the
  // client node session's loop while it runs (node/node_int.h).
  int32_t aggregation;
  HiLo64 aggregateSize;
  int32_t keepMountPoint;
  void* nodeCtx;
};

// ===========================================================================
// Outbound sessions to other servers and their recovery
// (session/outbound.cpp, session/outbound_recovery.cpp; see session/README.md,
// "Outbound sessions")
// ===========================================================================

// Open modes of smServOpenOutbound. A virtual-volume descriptor uses 0 (no
// volume open), 1 (an object read whole) or another value (a partial read).
enum ServerOpenMode {
  SM_OPEN_NONE = 0,
  SM_OPEN_VV_WHOLE = 1,
  SM_OPEN_ADMIN = 3,
  SM_OPEN_EVENT_SERVER = 4,
  SM_OPEN_CONFIG = 5,
  SM_OPEN_LIBRARY = 6,
  SM_OPEN_EXPORT = 7,
  SM_OPEN_DB_SERVER = 8,
  SM_OPEN_REGISTRATION = 9,
};

// Conversation states of an outbound session.
enum SmServConvState {
  SM_CONV_NOT_SIGNED_ON = 1,
  SM_CONV_SIGNED_ON = 2,
  SM_CONV_READY = 3,
  SM_CONV_INSERT = 4,
  SM_CONV_INSERT_DATA = 5,
  SM_CONV_RETRIEVE = 6,
};

constexpr int SM_SERV_BUFFER_SIZE = 32 * 1024;
constexpr int SM_SERV_NAME_SIZE = 64 + 1;
constexpr int SM_SERV_HLA_SIZE = 64 + 1;
constexpr int SM_SERV_LLA_SIZE = 32 + 1;
constexpr int SM_SERV_VOLUME_SIZE = 256 + 1;
constexpr int SM_SERV_FS_SIZE = 256 + 1;
constexpr int SM_SERV_INFO_SIZE = 256 + 1;
constexpr int SM_POLICY_NAME_SIZE = 30 + 1;

// The archive copy group of the default management class (72 bytes in the
// other server's terms).
struct SmArchCopyGroup {
  char name[SM_POLICY_NAME_SIZE];
  char destination[SM_POLICY_NAME_SIZE];
  uint32_t value4020;
  uint16_t value4030;
  uint16_t value4080;
};

// An outbound session to another server ("SmServSess"). Used by the thread
// that opened it; another thread may only set `cancel`.
struct SmServSess {
  int32_t keyValid;                // authentication succeeded and chose sessionKey
  unsigned char sessionKey[SM_SESSION_KEY_LENGTH];
  SessionDescriptor* session;      // from smOpenSession, or null
  unsigned char* verbBuf;          // SM_SERV_BUFFER_SIZE bytes (tracked memory)
  unsigned char* dataBuf;          // SM_SERV_BUFFER_SIZE bytes (tracked memory)
  char platform[SM_PLATFORM_SIZE]; // "Linux/i386"
  char language[SM_LANGUAGE_SIZE];
  uint8_t sessType;                // the session type to sign on with
  uint8_t levelByte;               // SignOn byte 4
  uint8_t clientKind;              // SignOn byte 10
  int32_t verifyKey;               // exchange server validation keys
  int32_t dualAuth;                // the other server must authenticate too
  int32_t virtualVolume;           // run the virtual-volume queries after sign-on
  char targetName[SM_SERV_NAME_SIZE];
  char connectAs[SM_SERV_NAME_SIZE];
  char password[SM_SERV_NAME_SIZE];
  char hlAddress[SM_SERV_HLA_SIZE];
  char llAddress[SM_SERV_LLA_SIZE];
  int32_t commMethod;
  int32_t serverId;
  int32_t keyRefresh;              // ask for a new validation key at the next sign-on
  int32_t retryPeriod;             // minutes
  int32_t retryInterval;           // seconds
  int32_t openMode;                // ServerOpenMode
  OutputStream* msgStream;         // null: the console
  int32_t crcMode;
  // The other server's Identify answer.
  uint8_t targetLevelByte;
  uint8_t targetCodePage;          // 21 ASCII, 22 EBCDIC
  unsigned char targetDate[7];
  char targetServer[SM_SERV_NAME_SIZE];
  char targetPlatform[SM_PLATFORM_SIZE];
  uint16_t targetVersion;
  uint16_t targetRelease;
  uint16_t targetLevel;
  uint16_t targetSublevel;
  unsigned char targetCaps[SM_CAPABILITY_BYTES];
  // The other server's SignOnResp.
  char signOnInfo[SM_SERV_INFO_SIZE];
  unsigned char signOnAttrs[7];    // bytes 9-15; byte 15 (attrs[6]) says authentication follows
  uint16_t txnGroupMax;
  unsigned char authDate[7];       // from the other server's AuthResult
  int32_t convState;               // SmServConvState
  int32_t connFailed;              // the last send or receive failed
  int32_t cancel;                  // set by the canceller of a retry (atomic access)
  int32_t readOnly;                // validation keys did not match: the session may only read
  int32_t keyAction;               // 2: a new validation key is to be sent
  int32_t defOpened;               // the definition was opened (admCloseServer at the end)
  // Virtual volumes.
  char volumeName[SM_SERV_VOLUME_SIZE];
  char fsName[SM_SERV_FS_SIZE];
  uint32_t fsId;                   // 0 while unknown
  uint32_t fsInfo;                 // the file-space information value recorded here
  char domainName[SM_POLICY_NAME_SIZE];
  char defaultMcName[SM_POLICY_NAME_SIZE];
  uint32_t defaultMcId;
  int32_t hasCopyGroup;
  SmArchCopyGroup copyGroup;
  // A volume's archive objects on the other server (server/vv_*.cpp).
  char prefix[SM_SERV_NAME_SIZE];
  char useCode[8];                 // "BFS", "DBB", ... "RPFS"
  char className[SM_SERV_NAME_SIZE];
  uint32_t nodeId;                 // this server's node on the other server
  int32_t bufIndex;                // writing: bytes used (4 when empty); reading: bytes consumed
  int32_t bufLength;               // reading: bytes held
  int32_t prevLength;              // the length of the buffer the current one replaced
  int32_t endOfObject;             // a whole retrieve delivered its object
  int32_t objectFailed;            // the other server ended the object with a reason
  uint64_t objectNumber;           // from 1
  uint64_t byteOffset;             // writing: bytes of the current object; reading: offset of the buffer
  uint64_t skipTo;                 // reading whole objects: the offset the read goes on from
  uint64_t curObjId;               // 0: look the object up again
  uint64_t objSize;
  uint64_t firstObjId;
  uint64_t firstSize;              // object 1's size and dates, kept for its updates
  unsigned char firstIns[7];
  unsigned char firstDel[7];
  uint64_t objCount;
  uint64_t bytesWritten;
  uint64_t maxCapacity;
  int32_t newerTarget;             // sign on with client level 106 to a target that knows it
  // A reconciliation handle: the volumes still to be handed out and those
  // handed out (server/vv_reconcile.cpp), the last selection, a cancel
  // request.
  struct SmServObjLists* objLists;
  int32_t reconcileCancel;
};

// Opens a session to another server and signs on in `openMode` (3 to 9):
// *out receives the descriptor. `password` is the administrator's (modes 3
// and 7) or the registration password (mode 9); `hlAddress`/`llAddress` are
// used in mode 9 only. 0; 2 without descriptor or for an invalid mode; 8
// when the other server could not be reached; else the sign-on's result.
int smServOpenOutbound(SmServSess** out, const char* target, const char* connectAs, const char* password,
                       int openMode, OutputStream* stream, const char* language, const char* hlAddress,
                       const char* llAddress);

// Virtual volumes on another server, one outbound session per open volume
// (the SERVER device type calls them; stand-ins that open no session in
// device/notbuilt_servsession.cpp until the virtual-volume sessions exist).
// Open modes: 0 insert a new volume, 1 read whole objects, 2 read parts.
// A null session means none exists. Positions are the 64-bit object number
// (1 for a new volume) and the offset in that object; 7 is a lost session.
SmServSess* smServOpenVolume(const char* volName, const char* server, int openMode, uint32_t capLow,
                             uint32_t capHigh, int32_t volId, const char* useWord, const char* className,
                             const char* prefix, int retryPeriod, int retryInterval);
int smServReopen(SmServSess* s, int openMode, uint32_t capLow, uint32_t capHigh, const char* useWord,
                 const char* prefix);
void smServGetPos(SmServSess* s, HiLo64* object, HiLo64* offset);
int smServSetPos(SmServSess* s, HiLo64 object, HiLo64 offset, HiLo64* bytesToSkip);
int smServRead(SmServSess* s, void* buffer, int size, int* bytesRead);
int smServWrite(SmServSess* s, const void* data, int size, int* bytesTaken);
int smServFlush(SmServSess* s);
void smServVolumeObjects(SmServSess* s, HiLo64* count);
int smServDeleteVolume(const char* volName, const char* server, const char* prefix, int retryPeriod,
                       int retryInterval);
int smServCancelRetry(SmServSess* s);
int smServClose(SmServSess* s);
// The object information (OBJINFO, `length` bytes) of a virtual-volume
// object: its deletion date and whether it is marked for deletion; the
// file-space information (FSINFO) of their file space: the deletion grace
// period in days. 0, or 2 when no record is given or it is refused (4374).
int smServParseObjInfo(const unsigned char* objInfo, int length, PackedDate* deletionDate, int* marked);
int smServParseFsInfo(const unsigned char* fsInfo, int length, uint32_t* gracePeriod);

// Reconciliation of this server's volumes on another server: the volumes
// (the objects of each grouped under its object 1) handed out one by one,
// then renamed, deleted, marked or unmarked for deletion there.
struct SmServVolRecord {
  // In: optional patterns of the volume and the device-class name ("*",
  // "?"), and the selector (0 volumes not marked for deletion, else marked).
  const char* volPattern;
  const char* classPattern;
  int selector;
  // Out.
  char prefix[9];
  char volumeName[SM_SERV_VOLUME_SIZE];
  char useCode[8];
  char className[66];
  uint64_t objId;      // the leading object's id: the volume's token
  uint64_t size;       // the bytes of all its objects
  uint64_t objects;
  int suspect;         // object 1 missing, two of them, or a count that disagrees
  int marked;
  PackedDate insDate;
  PackedDate delDate;
  int attr;
  uint32_t fsId;
  int objType;
};
// 0 with a handle and the definition's deletion grace period; 1 not
// authorised (4370); 2 or 8 on failures; 4 when the target holds nothing.
int smServBeginReconcile(const char* server, SmServSess** handle, int* gracePeriod);
// 0 with the record filled; 4 when no volume matches; 2 without a handle.
int smServNextVolume(SmServSess* handle, SmServVolRecord* record);
int smServFindVolume(SmServSess* handle, SmServVolRecord* record);
int smServEndReconcile(SmServSess* handle);
int smServCancelReconcile(SmServSess* handle);
// On the handed-out volume whose token is `objId`: 0; 1 not authorised; 4
// no such volume; 2, or 8 when the session was lost.
int smServRenameVirtVol(SmServSess* handle, uint64_t objId, const char* newPrefix);
int smServDeleteVirtVol(SmServSess* handle, uint64_t objId);
int smServMarkVolDelete(SmServSess* handle, uint64_t objId);
int smServMarkVolActive(SmServSess* handle, uint64_t objId);
// Prints the target's virtual volumes, each with its objects.
void smShowVirtVol(OutputStream* stream, const char* server);

// The exchanges of the server-to-server component that the sign-on and the
// recovery call (validation keys, the other server's transactions, the
// virtual-volume queries and repositioning). That component fills the
// vector when it starts; a test fills it with exchanges of its own. An empty
// slot answers as a component that is not available: 2 (nothing for
// issueTxnMsg).
struct SmServExchangeVector {
  // ServerVerify: 0 verified, 4 the key does not match, 7 neither side has
  // one, 2 any other answer.
  int (*serverVerify)(SmServSess* desc, const char* key, int length, int action);
  // ServerUpdKey inside a transaction of the other server: 0 or 2.
  int (*serverUpdKey)(SmServSess* desc, const char* key, int length);
  // BeginTxn: 0 or 2. EndTxn with the vote commit (`commit` 1) or abort:
  // 0, 2 aborted (*abortReason set), or the transfer failure.
  int (*beginTxn)(SmServSess* desc);
  int (*commitTxn)(SmServSess* desc, int* abortReason, int commit);
  void (*issueTxnMsg)(SmServSess* desc, int abortReason);
  // OpenReg inside a transaction: 0 or 2.
  int (*openReg)(SmServSess* desc);
  // The virtual-volume queries after sign-on: 0 or an error; the file-space
  // query gives the other server's file-space information value.
  int (*serverQry)(SmServSess* desc);
  int (*psQry)(SmServSess* desc);
  int (*queryFileSpace)(SmServSess* desc, uint32_t* fsInfo);
  int (*updateFsInfo)(SmServSess* desc, uint32_t value);
  int (*beginFullObjRtrv)(SmServSess* desc, int queryFlag);
  int (*beginPartialObjRtrv)(SmServSess* desc, int queryFlag);
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
SmServExchangeVector smSetServExchangeVector(const SmServExchangeVector* vector);
// The vector in force (a copy).
SmServExchangeVector smGetServExchangeVector();

namespace sm {
// Descriptors: null when they cannot be made (after their message).
SmServSess* CreateSessionDesc(const char* target, const char* volume, const char* fileSpace, int retryPeriod,
                              int retryInterval);
SmServSess* CreateRegSessionDesc(const char* target, const char* hlAddress, const char* llAddress);
void DestroySessionDesc(SmServSess* desc);
// Signs on (with the expired-password renewal): 0, or the error.
int StartConversation(SmServSess* desc, int identify);
// One sign-on attempt: 0, 1 refused, 2 failure, 5 password expired, 6, 8
// not reachable, 10 level mismatch.
int SignOnToServer(SmServSess* desc, int authenticate, int verify, int identify);
// One verb exchange each: 0, 2 on a failed send or receive (connFailed set).
int DoPing(SmServSess* desc);
int DoSignOff(SmServSess* desc);
// Issues the reject message of a reject code (454 or 4373, or 4381).
void IssueRejectMsg(SmServSess* desc, int code);
// A random password of `length` characters (`out` holds length + 1): 0, or
// 2 when the random source fails.
int GeneratePassword(char* out, int length);

// Recovery of a lost session (read path, write path): 0 or the last error.
int TryRecoverSession(SmServSess* desc);
int PerformRetry(SmServSess* desc);
int RestartSession(SmServSess* desc);
// The other server's policy answer: 0, or 2 with message 4382.
int ParsePSQryResp(SmServSess* desc, const unsigned char* verb);
// OBJINFO (45 bytes + the name) and FSINFO (5 bytes) records.
constexpr int SM_OBJINFO_FIXED = 45;
constexpr int SM_FSINFO_LENGTH = 5;
int SetObjInfo(unsigned char* record, HiLo64 first, HiLo64 second, HiLo64 third, const char* name,
               const unsigned char* date1, const unsigned char* date2, int flag, int* length);
// `recordLength` bounds the read (the name must fit in it); 0, or 2.
int ParseObjInfo(const unsigned char* record, int recordLength, HiLo64* first, HiLo64* second, HiLo64* third,
                 char* name, int nameSize, unsigned char* date1, unsigned char* date2, int* flag10, int* flag9);
int SetFsInfo(unsigned char* record, uint32_t value, int* length);
int ParseFsInfo(const unsigned char* record, int length, uint32_t* value);
}  // namespace sm

// ===========================================================================
// Data verbs: object data of a store and a restore, Confirm pacing,
// backup-set forwarding and the audit of stored verb streams
// (session/data_verbs.cpp; session/README.md, "Data verbs")
// ===========================================================================

// The state of the object being restored (objectState).
enum SmObjectState {
  SM_OBJ_NEW = 0,
  SM_OBJ_IN_PROGRESS = 1,
  SM_OBJ_HEADER_SENT = 2,
  SM_OBJ_SKIP = 3,
  SM_OBJ_STOP = 4,
  SM_OBJ_HEADER_AHEAD = 5,  // the header went ahead of the data
};

// What SmSendObject does with the records of a backup set (backupSetMode).
enum SmBackupSetMode { SM_BSET_RESTORE = 0, SM_BSET_FS_QUERY = 1, SM_BSET_TOC = 2 };

constexpr uint32_t SM_DATA_VERB_MAX = 32764;         // data of one Data verb (32,768 less its header)
constexpr uint32_t SM_EXT_DATA_VERB_MAX = 1048564;   // data of one ExtendedData verb (1 MB less 12)
constexpr uint32_t SM_PARTIAL_DATA_PIECE = 16382;
constexpr uint32_t SM_CONFIRM_BYTE_THRESHOLD = 65528;

// Returns of SmSendData and SmSendObject besides 0 and -1.
constexpr int SM_RC_NO_MEMORY = 3;
constexpr int SM_RC_BAD_OBJECT_HEADER = 13;
constexpr int SM_RC_STREAM_DONE = 91;  // the backup set need not be read further

// Prepares a store: 0, or -1 (the session ended, a verb other than an object
// header is pushed, or data is still pending).
int SmBeginRecvData(SessionDescriptor* session);
// The data callback of a store: up to `wanted` object bytes into `buffer`,
// their count in *gotOut (0 at the end of the data). 0, or -1 (the session
// ended, SignOff ended the data, or the first-byte check failed).
int SmRecvNextData(SessionDescriptor* session, unsigned char* buffer, uint32_t wanted, uint32_t* gotOut);
// Reads and discards the rest of an object's data, answering Confirm verbs
// with `confirmResult`; the verb that ends the data is pushed. 0 or -1.
int SmAbsorbData(SessionDescriptor* session, int confirmResult);
// The data callback of a restore: the object's bytes, its header first. 0;
// -1 on a transfer failure or refusal; 3 without memory; 13 for an invalid
// object header.
int SmSendData(SessionDescriptor* session, const unsigned char* bytes, uint32_t length);
// The object callback of a restore or query from a backup set: one stored
// verb of `length` bytes. 0; -1; 91 when the stream need not be read further.
int SmSendObject(SessionDescriptor* session, unsigned char* verb, uint32_t length);
// Sends Confirm and reads the answer: 0 (go on) or -1.
int SmSendConfirmation(SessionDescriptor* session);
// Clears the object-header state of a restore (objectHeaderSize 0 included).
void ResetRestoreVars(SessionDescriptor* session);

// The audit of the stored verb stream of the bitfiles on a volume.
struct SmAuditVolDesc;
// A descriptor (tracked memory), or null after message 132.
SmAuditVolDesc* smBeginAuditVol(int report);
// Checks one piece of bitfile `bitfileId` (id 0: a residual piece). 0, 4
// when the inventory cannot say the object's header size, 14 for a stream
// without a valid header. *headerSizeOut the header size found in the data
// when the inventory did not know it (else unchanged); *resultOut 1 nothing
// to check, 2 more header bytes needed, 3 the header ended in this piece.
int smAuditBitfile(SessionDescriptor* session, HiLo64 bitfileId, SmAuditVolDesc* descriptor,
                   const unsigned char* bytes, uint32_t length, int32_t* headerSizeOut, int* resultOut);
void smEndAuditVol(SmAuditVolDesc* descriptor);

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
#include "database/dbvec.h"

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
// Session-type handlers and authentication (session/session_handlers.cpp,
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
// Runs the handler of the session's type (`ext` is passed to those that take
// it); types below 2 or above 18 have none and nothing is done.
void smDispatchSession(SessionDescriptor* session, SignOnExtInfo* ext);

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
// (`kind` the client kind of the id): 0, 1 or 2. `password` is not changed.
int SmAuthenticate(SessionDescriptor* session, const char* id, int kind, const char* password, int length);
// The SignOnAuthEx exchange proving a node's and an administrator's password
// at once: 0 when it ran (each output 0 matched, 1 not), else 2.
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
int SmSendAuthSuccess(SessionDescriptor* session, PackedDate date);
int SmSendAuthFailure(SessionDescriptor* session, int result);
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

// ===========================================================================
// Local console session
// ===========================================================================

struct OutputStream;

constexpr int SM_CONSOLE_COMMAND_SIZE = 2000 + 1;  // command text of a console command

// One command of the console or of a stand-alone mode, from its arrival to
// the end of SmExecuteCommand, which frees it (tracked memory).
struct ConsoleCommand {
  int32_t jobNumber;                     // 0 on the loop's thread; n for the n-th "!" command
  OutputStream* outputStream;            // opened for this command
  char commandText[SM_CONSOLE_COMMAND_SIZE];
  int32_t standAlone;                    // 1: txnStarted preset, no implied commit (DISPLAY)
  int32_t consoleInputFlag;              // the flag of pkGetConsoleInput (0)
  void* sqlSession;                      // none (null)
  int32_t formatterEnded;                // set (under the formatters' mutex) as SmFormatOutput's last step
};

// The console command loop (thread entry): prompts, takes each console line,
// runs it; "=" repeats the last line run and a line that begins with "!" runs
// on a thread of its own. Returns -1 only when no output stream can be had.
int SmLocalConsoleSession(void* unused);
// Runs one command (a ConsoleCommand*) and frees the record: -1 when the
// command failed inside an explicit transaction to be rolled back (except
// RC_NOTFOUND), else 0. Thread entry of the "!" commands.
int SmExecuteCommand(void* command);
// Prints the output stream of a command (a ConsoleCommand*) on the console
// until its end record: 0, or -1 when the stream is cancelled, fails, or holds
// a record of an unknown type (message 547). Thread entry.
int SmFormatOutput(void* command);
// Runs one command of a stand-alone mode on the caller's thread: 1 for
// `impliedCommit` as at the console (RUNFILE), 0 for the DISPLAY mode. What
// SmExecuteCommand returns, or -1 without memory or output stream.
int smExecuteStandAloneCommand(const char* text, int impliedCommit);

// ===========================================================================
// Administrative client sessions and the mount, remote and scheduled consoles
// (session/admin_session.cpp, session/consoles.cpp)
// ===========================================================================

struct admCmdDesc;

// The verb loop of an administrative client session (types 7, 9, 15 and the
// types without a handler of their own): runs each AdmCmd on a command
// thread and relays its output in AdmCmdResp verbs until SignOff or the
// end of the connection. Returns when the session is over; the caller ends
// the session.
void SmAdminSession(SessionDescriptor* session);

// One command of an administrative session: the descriptor and the two
// flags of the AdmCmd verb.
struct SmAdminCmdArgs {
  admCmdDesc* command;
  int32_t impliedCommit;  // 1: the command's work is committed when it ends
  int32_t prompt;         // 1: the client can answer a confirmation prompt
};

// Runs one command on a thread of its own and relays its output to the
// client: 0 when the output was relayed in full, 2 otherwise (the session is
// then aborted). `setTxnMark` 1 sets the session's transaction mark from the
// descriptor first.
int SmExecuteAdminCommand(SessionDescriptor* session, SmAdminCmdArgs* args, int setTxnMark);
// Thread entry of one command (an SmAdminCmdArgs*): runs it and ends its
// output stream with the return code and the completion word.
int SmAdminCommandThread(void* args);
// Relays the session's output stream to the client up to the end record:
// 0; 2 after a record of an unknown type; 20 when the stream failed.
int SmAdminOutput(SessionDescriptor* session);

// The list of messages already printed during an import on this session:
// 1 when the same number with the same three texts is in `*list`, else they
// are recorded (at most 80 entries, the oldest forgotten first) and 0.
struct SmPrintedMsg;
int HavePrintedMsg(SmPrintedMsg** list, int number, const char* text1, const char* text2, const char* text3);
void FreePrintedMessages(SmPrintedMsg** list);

// The mount console (session type 10) and the remote console (type 6):
// relay the mount messages, or everything the server console shows, to the
// client until the stream is cancelled or a send fails.
void SmMountConsoleSession(SessionDescriptor* session);
void SmRemoteConsoleSession(SessionDescriptor* session);

// The central scheduler's record of one administrative schedule's command.
struct SmScheduleRecord {
  char scheduleName[31 + 1];
  char adminName[64 + 1];       // the schedule's administrator
  const char* command;
  int32_t returnCode;           // set when the command has run
  uint32_t completion;
};
// Runs the schedule's command like a console command, its output turned
// into message 2753: 0, or 3 when no command block or stream can be had.
int smScheduledConsoleSession(SmScheduleRecord* schedule);

// ===========================================================================
// Import verbs on an administrative session
// ===========================================================================

// Serves a verb of another server's export on an administrative session
// (type 9): 0 to go on, -1 for a verb it does not serve or a failure, 1 when
// an import transaction could not commit.
int DoExportImportVerbs(SessionDescriptor* session, int32_t* importError, unsigned char* verb, void** deltaBase,
                        void** updateQueue, SmPrintedMsg** printed);
// What the import verbs keep in the loop's `deltaBase` slot between verbs
// (the delta-base record and the import transaction); the loop frees it at
// its end. The slot is none afterwards.
void SmFreeImportState(void** deltaBase);
// An XIFSImportEnhanced verb within `transaction`, an FSQry verb (one
// FSQryRespEnhanced per matching file space) and a MigrQryItem verb: a
// reason code for the EndTxn answer (0 success; -1 when an answer could not
// be sent).
int DoImportFilespace(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int DoFSQry(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int DoMigrQryItem(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
// Resolves the names of an import insert to ids and finds the destination
// pool (`poolSize` bytes) for copy type 1 (backup), 2 (archive) or 4
// (space-managed); `copyGroup` may be null. With `domain` the cache handle
// of the open policy domain is handed over, else the domain is closed. 0; 1
// internal failure; 2 a name not found; 24 no destination.
int ResolveIds(tmTxnDesc* transaction, const char* node, const char* fileSpace, const char* mgmtClass,
               const char* copyGroup, int copyType, uint32_t* domain, int32_t* nodeId, int32_t* fsId, int32_t* mcId,
               int32_t* cgId, char* pool, int poolSize, SmPrintedMsg** printed);
