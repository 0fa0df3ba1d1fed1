// sm: the session manager and the communication and session core. Sessions,
// the session table, verbs, sign-on, consoles, outbound sessions and the
// definitions of other servers. Each component of the session core keeps its
// declarations in a section of its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Server definitions and the server list
// ===========================================================================

// The SETSTORAGESERVER mode: `text` (`length` characters) holds the keyword
// words of the command line. Appends the definition of the database server to
// the device configuration files and its name to the option file; 0, or 1
// after its messages.
int admSetStorageServer(const char* text, int length);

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
// Releases a lock on the database server; no result.
void smTmUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                uint16_t keyLength);
// Sends the transaction's queued table operations now: 0, or 7 when that failed.
int smFlushOpQueueImmediate(uint32_t word0, uint32_t word1);

// The calls above go through this operation vector, which the database-server
// client fills when it starts (and a test fills with a scripted answerer). An
// empty slot answers as a database server that cannot be reached: 7, and
// nothing for smTmUnLock.
struct SmTmClientVector {
  int (*tmBegin)(tmidx* index);
  int (*tmEnd)(uint32_t word0, uint32_t word1, int abort);
  int (*tmLock)(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                uint16_t keyLength, int mode, int wait);
  void (*tmUnLock)(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                   uint16_t keyLength);
  int (*flushOpQueueImmediate)(uint32_t word0, uint32_t word1);
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
SmTmClientVector smSetTmClientVector(const SmTmClientVector* vector);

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
  int32_t monitorWaiting;
  int32_t clientSessCount;         // signed-on sessions of client kind 2, counted against maxSessions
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
  void** mountCountHash;           // 257 bucket heads of the mount-point counts
  MutexHandle acctMutex;           // serialises the writing of accounting records
  MutexHandle affinityMutex;       // guards affinityList
  SmAffinityCluster* affinityList;
  MutexHandle nqrMutex;            // the no-query-restore wait of the node session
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

struct SmServSess;

// One session ("SESSDESC"). Under the session manager's mutex: termReason,
// state, savedState, waitStart, the statistics and the connection (another
// thread may set the reason and abort the connection at any time). The rest
// belongs to the session's own thread.
struct SessionDescriptor {
  char eyeCatcher[8];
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
  unsigned char returnKey[SM_SESSION_KEY_LENGTH];
  char schedOpName[30 + 1];
  PackedDate schedOpDate;
  char schedName[31 + 1];
  uint16_t objectHdrLeft;
  unsigned char* objectHdrPtr;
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
  // Session-transaction hand-off.
  int32_t txnHandoff;
  void* deferredTxn;
  ConditionHandle txnConds[SM_TXN_CONDITIONS];  // request, results, done, ended
  int32_t txnCondFlags[SM_TXN_CONDITIONS];
  int32_t nodeSessStarted;
  uint8_t nasFlag;
  int32_t clientCounted;           // counted in clientSessCount (EndSession counts it down)
};

// An outbound session to another server: the part the verb transport uses.
struct SmServSess {
  int32_t keyValid;                // authentication succeeded and chose sessionKey
  unsigned char sessionKey[SM_SESSION_KEY_LENGTH];
  SessionDescriptor* session;
};

// ===========================================================================
// Session utilities
// ===========================================================================

// Ends a session with a termination reason: the first reason stays; a
// connection that is still there is aborted (its handle cleared first). The
// caller holds the session manager's mutex. 0.
int SmAbortSession(SessionDescriptor* session, int reason);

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
