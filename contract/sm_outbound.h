// sm_outbound: sessions this server opens to other servers (virtual volumes,
// administration, configuration, export, the database server) and their
// recovery.
#pragma once

#include <cstdint>
#include <cstdio>

#include "contract/sm_desc.h"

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
  int32_t answerTimedOut;          // message 29143 issued for this descriptor's session
  int32_t answerBoundMs;           // the bound on each wait for an answer (0: none)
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
  // Reading by pieces: requests sent ahead whose answers are still to come
  // (aheadCount pieces from aheadAt, on session aheadSession), and whether
  // this descriptor sends none ahead any more.
  uint64_t aheadAt;
  int32_t aheadCount;
  uint32_t aheadSession;
  int32_t aheadOff;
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
// (the SERVER device type calls them, device/pvr_server.cpp; the sessions
// are server/vv_volume.cpp's).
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
  // Before the session ends: the answers still owed on it read and dropped.
  void (*settle)(SmServSess* desc);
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
// The communication time-out of the options (COMMTIMEOUT, seconds) in
// milliseconds: the bound on each wait of a session to another server for
// its answer (session/README.md, "Outbound sessions").
int32_t CommTimeoutMs();
// Bounds each later wait of the descriptor's session for an answer (or a
// send the other server does not take) by `ms` (0: no bound).
void BoundAnswers(SmServSess* desc, int32_t ms);
// After a failed receive: message 29143 (once per session) when the wait
// passed the communication time-out, 29146 when it passed a longer bound
// that BoundAnswers set.
void ReportAnswerTimeout(SmServSess* desc);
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
