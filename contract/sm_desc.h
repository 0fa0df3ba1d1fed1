// sm_desc: the session descriptor and the session manager's anchor record,
// for code that reads or sets a session's fields.
#pragma once

#include <cstdint>
#include <cstdio>

// ===========================================================================
// Session descriptor and the session manager's record: the fields that the
// verb transport (verb/verb_framing.cpp) uses. The session manager adds
// the rest of each record's fields to these definitions.
// ===========================================================================

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

#include "contract/comm.h"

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
// (smOutBound* in contract/comm.h).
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
  ConditionHandle mountCountCond;  // a node's store waits here for the mount points of its ending sessions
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
inline SmAnchor* smGetAnchor() { return static_cast<SmAnchor*>(pkGetAnchor(ANCHOR_SESSION)); }
// Accepted connections whose sign-on has not completed (the communication
// methods refuse new ones past SM_MAX_PENDING_SIGNONS), and the bound in
// seconds after which the session monitor closes such a connection (the
// COMMTIMEOUT option; SM_SIGNON_BOUND_SECONDS without options).
constexpr int SM_MAX_PENDING_SIGNONS = 64;
constexpr int SM_SIGNON_BOUND_SECONDS = 60;
// The same bound for the connections of one peer address, so that one
// address cannot take all of the room above from every other client.
constexpr int SM_MAX_PENDING_SIGNONS_PER_ADDRESS = 16;
// The bounds above bite only on connections that stall: past one, a new
// connection takes the place of the connection (of the address, or of all)
// that has waited longest on its peer, at least SM_SIGNON_STALL_MS; with
// none stalled it is taken all the same, up to SM_MAX_PENDING_SIGNONS_BURST
// connections not signed on (a burst of clients that sign on promptly),
// past which it is refused. A connection that sends nothing at all is
// closed after SM_SILENT_SIGNON_SECONDS (at most the sign-on bound).
constexpr int SM_MAX_PENDING_SIGNONS_BURST = 256;
constexpr int SM_SIGNON_STALL_MS = 2000;
constexpr int SM_SILENT_SIGNON_SECONDS = 10;
// A method that counts its own connections until their session begins
// (the TCP/IP acceptor's "starting" ones) stops counting one in the same
// moment as the session manager starts counting it: the routine set here
// is called under the session manager's mutex with the session's handle
// and begin routine when the session starts counting, and the two counts
// are read together under that mutex, so that no moment counts a
// connection neither way nor twice.
typedef void (*SmSignOnCountedRtn)(void* handle, CommBeginRtn begin);
void smSetSignOnCountedRtn(SmSignOnCountedRtn rtn);
// How long the peer of a connection of a method has kept its session
// waiting, at `now` on the program's clock, when the method can tell better
// than the session's wait: 0 while the peer's bytes wait unread or the
// session's thread has them and works (a busy or stopped program keeps
// such a session waiting, not its peer); -1 when the session's own wait
// counts (another method's connection, or a read under way with nothing
// there). Called under the session manager's mutex; it must not block.
typedef int64_t (*SmPeerSilentRtn)(void* handle, CommBeginRtn begin, int64_t now);
void smSetPeerSilentRtn(SmPeerSilentRtn rtn);
// The connections not signed on, in all and from `address`, with what
// `methodCount` adds for the method's own (it is called under the session
// manager's mutex and adds to both figures).
typedef void (*SmMethodCountRtn)(void* argument, int* all, int* fromAddress);
void smCountPendingSignOns(const char* address, SmMethodCountRtn methodCount, void* argument, int* all,
                           int* fromAddress);
// Closes the connection not signed on (from `address`, or from any address
// when it is null or empty) that has waited longest on its peer, when that
// wait is at least `stalledMs` (counted as smSetPeerSilentRtn says): message 489 follows at the session's end
// when `report` is set (the caller says it once for a run of such closes).
// 1 when one was closed, else 0.
int smEndStalledSignOn(const char* address, int64_t stalledMs, int report);
// A session that counted as not signed on while it read its first request
// (the HTTP sessions) stops counting: its request is whole. The other doors
// stop counting once their check passed (a web console's token).
void smSignOnDone(SessionDescriptor* s);
// Closes the connection not signed on (from `address`, or from any address
// when it is null or empty; with `suspectOnly`, only from addresses that
// smSignOnSuspect names) that is the oldest since it was accepted, when it
// is at least `minAgeMs` old and waits on its peer now (counted as
// smSetPeerSilentRtn says): a connection's age decides, not its last byte,
// so that a peer who trickles or comes back at once keeps no room. 489
// follows at its end when `report` is set. 1 when one was closed, else 0.
int smEndOldSignOn(const char* address, int64_t minAgeMs, int suspectOnly, int report);
// Connections of an address that ended without signing on (or were refused
// before they began) are counted as a level that leaks away at
// SM_UNSIGNED_LEAK_PER_SECOND; from SM_SUSPECT_UNSIGNED on, the address opens
// connections as no client does: its connections not signed on are held to
// SM_MAX_PENDING_SIGNONS_PER_ADDRESS whether they stall or not, and it may
// open at most SM_SUSPECT_CONNECTIONS_PER_SECOND new ones a second.
constexpr int SM_SUSPECT_UNSIGNED = 32;
constexpr int SM_UNSIGNED_LEAK_PER_SECOND = 4;
constexpr int SM_SUSPECT_CONNECTIONS_PER_SECOND = 4;
// A connection of `address` ended, or was refused, before it signed on.
void smCountUnsignedEnd(const char* address);
// 1 when `address` is suspect (see above), else 0.
int smSignOnSuspect(const char* address);
// For a suspect address: 1 when a new connection of it may be taken now
// (its share of the second is not used up; the share is taken), else 0.
// `firstRefusal` is set to 1 for the first refusal since the address
// became suspect (the caller reports it once), else 0.
int smTakeSuspectConnection(const char* address, int* firstRefusal);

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
  int32_t lastVerbDirection;       // SM_VERB_SENT or SM_VERB_RECEIVED (contract/verb.h)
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
  int32_t signOnBoundSeconds;      // the bound message 489 names (0: COMMTIMEOUT)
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
  // A retrieve that lets the Confirm after an object's header be answered
  // later (session/README.md, "Data verbs"): `confirmAhead` set by the
  // caller before the read; `confirmPending` a Confirm went out whose
  // answer is not yet read, the object's bytes read behind it held in
  // `heldData` (tracked memory, the session's) until `SmSettleData`.
  int32_t confirmAhead;
  int32_t confirmPending;
  unsigned char* heldData;
  uint32_t heldDataLength;
  uint32_t heldDataSize;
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
