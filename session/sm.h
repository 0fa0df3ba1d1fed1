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

// ===========================================================================
// Session cancel by descriptor (the resource waiter's time-out)
// ===========================================================================

struct SessionDescriptor;

// Cancels one session given its descriptor (message 490, termination reason
// "cancelled", the connection aborted) and removes the session's resource
// waiter (admResRemoveSess): 0. Called without the session manager's mutex
// and without the resource list locked.
int smCancelSessionPtr(SessionDescriptor* session);

// Until the session manager is built the call goes through this hook, which
// a test sets to stand for the session manager; without one there is no
// session to cancel and the call answers 0. Returns the hook in force before.
typedef int (*SmCancelSessionPtrHook)(SessionDescriptor* session);
SmCancelSessionPtrHook smSetCancelSessionPtrHook(SmCancelSessionPtrHook hook);

// ===========================================================================
// Session descriptor and the session manager's record: the fields that the
// verb transport (session/verb_framing.cpp) uses. The session manager adds
// the rest of each record's fields to these definitions.
// ===========================================================================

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

// The session manager's record (anchor slot 16, created by smInit, never
// freed).
struct SmAnchor {
  MutexHandle mutex;  // guards the session table and the shared fields of every descriptor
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

// ===========================================================================
// Local console session: commands of the stand-alone modes
// ===========================================================================

// Runs one command text as the console administrator SERVER_CONSOLE on the
// caller's thread, its output on the console; `impliedCommit` is 1 for the
// RUNFILE mode and 0 for the DISPLAY mode (the command then runs as inside
// an explicit transaction). -1 when the command failed inside an explicit
// transaction that is to be rolled back (unless it found nothing), or when
// no command record or output stream could be had; else 0.
int smExecuteStandAloneCommand(const char* commandText, int impliedCommit);
