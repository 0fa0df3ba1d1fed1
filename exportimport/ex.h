// ex: export and import. Each part keeps its declarations in a section of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"

// ===========================================================================
// Import from another server (the session-type handlers call this)
// ===========================================================================

struct SessionDescriptor;

// Runs the import of the data another server sends over the session (type
// 17) until it ends.
void SmServerImportSession(SessionDescriptor* session);

// ---------------------------------------------------------------------------
// Called by the import verbs of an administrative session
// (session/import_verbs.cpp)
// ---------------------------------------------------------------------------

struct tmTxnDesc;

// The temporary map of imported backup groups: 0, 14 without memory, other
// failures.
int imOpenImport(void** map);
// Records an imported backup version of a group (the exported leader and
// object ids; the leader gives its new id in *newLeaderId, a member gets the
// leader's new id there once it is known). *pending: the member waits for
// its leader (group type 255); *complete: the group is whole; *membersFirst:
// the leader finds members waiting for it. 0, 16 no room, 19 a group
// recorded with another type.
int imGetImportGroupInfo(void* map, uint64_t leaderId, uint64_t objId, uint32_t numObjects, int groupType,
                         uint64_t* newLeaderId, int* outGroupType, int* pending, int* complete, int* membersFirst);
// Server-to-server export steps; each returns the result byte of its answer
// (below 0 on failure).
int SmPrepExport(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int SmQryExportDefn(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int SmQryExportObjects(tmTxnDesc* transaction, SessionDescriptor* session, unsigned char* verb);

// ---------------------------------------------------------------------------
// The export direction of the verbs (export_verbs.cpp, export_defn.cpp,
// export_objects.cpp)
// ---------------------------------------------------------------------------

struct imExportObject;
struct ImExportSession;
// Sends one object of the inventory's export as XIBackup, XIArchive or
// XISpaceMg: 0, or 2 to stop the export.
int smSendExportObject(imExportObject* object, tmTxnDesc* transaction, SessionDescriptor* session,
                       ImExportSession* inventoryExport);
// Frees the session's export control (at the end of the session).
void SmFreeExportCtl(SessionDescriptor* session);

// ===========================================================================
// Export stream records
// ===========================================================================
//
// An export stream is a plain sequence of records, each framed by a 4-byte
// header: the record's total length (big-endian, the header included), its
// type and the magic byte 0xE7. Integer fields are big-endian; a text is an
// (offset, length) pair into the variable area behind the record's fixed
// part; texts are EBCDIC unless they end with the 8-byte Unicode tag.

constexpr int XI_RECORD_MAGIC = 0xE7;
constexpr uint32_t XI_RECORD_HEADER_LENGTH = 4;
// The longest record a writer produces and the driver's record buffer.
constexpr uint32_t XI_MAX_RECORD_SIZE = 32768;
// Data bytes a writer puts into one data record.
constexpr uint32_t XI_MAX_DATA_BYTES = 32764;
// The longest data record a reader accepts.
constexpr uint32_t XI_MAX_DATAREC_SIZE = 32772;
// Stream versions the readers know.
constexpr int XI_MIN_STREAM_VERSION = 2;
constexpr int XI_MAX_STREAM_VERSION = 12;
// The widest text the readers take from a record (the work area of one
// replayed command).
constexpr uint32_t XI_TEXT_WORK_SIZE = 1500;

enum XiRecordType {
  XI_HeaderRec = 16,
  XI_TrailerRec = 19,
  XI_NodeRec = 32,
  XI_AdminRec = 33,
  XI_SysAuthRec = 34,
  XI_PolicyAuthRec = 35,
  XI_StorageAuthRec = 36,
  XI_OperAuthRec = 37,
  XI_AnalystAuthRec = 38,
  XI_DomainRec = 39,
  XI_PolicySetRec = 40,
  XI_ClientSchedRec = 41,
  XI_SchedAssocRec = 48,
  XI_MgmtClassRec = 49,
  XI_CopyGroupRec = 50,
  XI_MgmtClassSMRec = 51,
  XI_AdminSchedRec = 52,
  XI_OptSetRec = 53,
  XI_OptSetDefRec = 54,
  XI_ClientAccessAuthRec = 55,
  XI_ClientOwnerAuthRec = 56,
  XI_FileSpaceRec = 64,
  XI_FSAuthRec = 65,
  XI_ArchiveRec = 66,
  XI_BackupRec = 67,
  XI_DataRec = 68,
  XI_SMFileRec = 70,
};

// Results of XiCheckRecordHeader.
enum XiHeaderCheck { XI_HDR_OK = 0, XI_HDR_NO_MAGIC = 1, XI_HDR_BAD_LENGTH = 2, XI_HDR_BAD_TYPE = 3 };

// Writes the 4-byte record header at the start of `buffer`: 0, or -1 when the
// length is outside 4 to 32768 (nothing written).
int XiBuildRecordHeader(unsigned char* buffer, uint32_t length, int type);
// Takes a record header apart: its length and type, and whether the record
// can be read: XI_HDR_NO_MAGIC when byte 3 is not 0xE7, XI_HDR_BAD_LENGTH when
// the length is below 4 or above `maxLength`, XI_HDR_BAD_TYPE for a type that
// no stream holds. Nothing is reported.
int XiCheckRecordHeader(const unsigned char* header, uint32_t maxLength, uint32_t* length, int* type);
// 1 for the record types a stream may hold, else 0.
int XiIsRecordType(int type);
// The name of a record type in traces ("Node Definition Record", ...), or
// "Unknown Record".
const char* XiRecordName(int type);
// The fixed part of a definition, header or trailer record in a stream
// version (where its variable area begins); -1 for any other type or a
// version outside 2 to 12.
int XiFixedPartLength(int type, int version);

// Copies the text of the pair at `pairAt` of a record of `length` bytes
// whose variable area begins at `fixedLength`, into `out` (`outSize` bytes,
// terminated), converting it from EBCDIC unless it ends with the Unicode tag.
// 0 with *textLength set (0 for an absent text); -1 when the pair lies
// outside the fixed part, its text reaches past the record, or the text is
// longer than `cap` or than `out` holds. Nothing is reported.
int XiRecordText(const unsigned char* record, uint32_t length, uint32_t fixedLength, uint32_t pairAt,
                 uint32_t cap, char* out, size_t outSize, uint32_t* textLength);
// Checks a definition, header or trailer record before any reader takes it
// apart: its length covers the fixed part of `version`, and each of its
// texts lies inside the record and within its field's width. 0, or -1 after
// message 693 naming the record and the fault.
int XiCheckDefinitionRecord(const unsigned char* record, uint32_t length, int version);

// A 7-byte stream date: the full year, then month, day, hour, minute and
// second. The year 0xFFFF of an expiration date means "never".
struct XiStreamDate {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};
constexpr uint16_t XI_DATE_NEVER_YEAR = 0xFFFF;
XiStreamDate XiGetStreamDate(const unsigned char* field);
void XiSetStreamDate(unsigned char* field, const XiStreamDate& date);
// A signed 16-bit field (the sentinels -3 CMD and -99 NOLIMIT of copy groups).
int XiGetSigned16(const unsigned char* field);
constexpr int XI_FREQUENCY_CMD = -3;
constexpr int XI_NOLIMIT = -99;

// ===========================================================================
// In-memory connection ("Memory IPC") between an import and the
// administrative session it runs on its own server
// ===========================================================================
//
// Two 64 KB buffers, one per direction, in one record shared by the two
// sides. The import side gets its endpoint from xiInitSession; the session
// side's endpoint is the connection handle of the thread XiSessionThread,
// which runs the ordinary session entry over the callbacks below.
//
// Letting go: the import side lets go once, by xiAbort on its own thread
// (or XiSignOff); the session side lets go when its thread's session has
// ended. The record is freed by the side that lets go last, once no call is
// inside it. An xiAbort from the session layer, or from any thread other than
// the import thread on the import side's endpoint, closes the connection:
// every waiting or later transfer of both sides returns -1 until they have
// let go.

constexpr int32_t XI_IPC_BUFFER_SIZE = 65536;
constexpr int XI_IPC_OPEN = 0;
constexpr int XI_IPC_CLOSED = 1;   // closed by a third party
constexpr int XI_IPC_ABORTED = 2;  // closed or let go by one side

// Creates the connection and starts the session thread; the import side's
// endpoint, or null after message 132 or 675. `ownerName` (at most 64
// characters) is the only name the session accepts at sign-on.
void* xiInitSession(const char* ownerName);
// The connection callbacks (in the slot order of a CommMethodVector).
int xiBegin(void* endpoint, int32_t sessionNumber);
// 0 once every byte is in the outgoing buffer; -1 when the connection was
// closed or let go (nothing more is placed).
int xiSend(void* endpoint, const void* data, int32_t length);
// 0 once `length` bytes were delivered; -1 when the connection was closed by
// a third party, or let go with fewer bytes waiting than asked for (the
// bytes delivered before must not be acted on).
int xiRecv(void* endpoint, void* buffer, int32_t length);
int xiFlush(void* endpoint);
void xiAbort(void* endpoint);
const char* xiQryMethod(void* endpoint);
// 1 when the endpoint is one of this connection's and `name` is the owner
// name at its exact length, else 0.
int xiAuthenticate(void* endpoint, const char* name);
// The session thread's entry.
int XiSessionThread(void* endpoint);
// The connection's state (XI_IPC_OPEN ...), -1 for a bad endpoint; for tests
// and traces, on an endpoint whose side has not let go.
int xiConnectionState(void* endpoint);
// On the session side's endpoint: the kernel's id of the import thread that
// opened the connection (the owner of the transactions its inserts name);
// -1 for any other endpoint.
int xiPeerThreadId(void* endpoint);

// ===========================================================================
// The export/import process record
// ===========================================================================

// One wait for media that the bitfile layer reported for the process.
struct XiMediaWaitInfo {
  XiMediaWaitInfo* next;
  int32_t key;
  char name[32];
  int kind;  // 1 mount point ... 7 current output volume
  int input, output;
  int64_t start;  // on the program's clock, ms
  char inVolume[29];
  char outVolume[29];
  char* inVolumeLong;   // a volume name of more than 28 characters
  char* outVolumeLong;
  char displayName[65];
};

// A media event of the bitfile layer (the fields XiMediaEvent reads).
struct XiMediaEventInfo {
  int32_t key;
  const char* name;      // device class or library
  int direction;         // mount-point waits: 1 input, 2 output, 3 both
  const char* inVolume;  // volume names, when the event names them
  const char* outVolume;
};

constexpr int XI_NAME_SIZE = 64 + 1;
constexpr uint32_t XI_IO_BUFFER_SIZE = XI_MAX_DATAREC_SIZE;  // a data record with its header fits
constexpr uint64_t XI_MAX_TXN_BYTES = 26214400;              // 25 MB

struct SessionDescriptor;
struct SmServSess;
struct admCmdDesc;

// The record of one export or import process; its mutex guards every field
// that the process callbacks read.
struct XiParms {
  MutexHandle mutex;
  char administrator[XI_NAME_SIZE];
  int16_t version;
  int32_t exportType;  // 0 administrators, 1 nodes, 2 policy, 3 server
  char* command;
  int32_t commandLength;
  char processName[XI_NAME_SIZE];
  // options
  int32_t fileData;
  int32_t replaceDefs, preview, datesRelative, mergeFileSpaces;
  int32_t runInline;
  SessionDescriptor* session;  // the server session that carries the stream
  // An export to another server: the outbound session that carries the
  // stream, ended by the stream's close.
  SmServSess* outbound;
  char devClass[31];
  char** volumes;              // slist of volume names (media)
  int32_t scratch;
  // stream
  void* bfSession;
  void* stream;
  int32_t pushedData;
  int32_t dataRecPending;
  unsigned char* ioBuffer;  // XI_IO_BUFFER_SIZE bytes
  uint32_t ioBufBytes;      // waiting bytes at the front of ioBuffer
  uint32_t dataLeft;        // bytes of the current data record not yet read
  // counters
  uint32_t domains, policySets, schedules, mgmtClasses, copyGroups, admins, optionSets, nodes, fileSpaces;
  uint32_t archives, backups, spaceManaged;
  uint32_t skippedArchives, skippedBackups, skippedSpaceManaged, volumeCount;
  uint64_t bytes;
  uint32_t errors;
  // state
  int32_t cancelled;
  int32_t processNumber;
  PackedDate exportDate, startDate;
  int32_t relativeOffset;
  uint8_t storedHeader;
  // writer state
  int32_t headerLength;  // 0 none, -1 may begin with one, else its length
  unsigned char collected[4];
  int32_t collectedCount;
  int32_t consumed;
  unsigned char* delayedRec;
  int32_t delayedType;
  int32_t delayedVarLength;
  unsigned char* savedHeader;
  int32_t savedHeaderSize;
  int32_t savedBytes;
  int32_t expectedBytes;
  int32_t queuedRec;
  int32_t queuedLength;
  unsigned char* queuedBuffer;
  // transaction
  int32_t commitNow;
  int32_t objectLimit;   // TXNGROUPMAX
  uint64_t byteLimit;    // MOVESIZETHRESH in bytes, at most 25 MB
  // media waits
  int32_t waitCount;
  int64_t oldestWait;
  XiMediaWaitInfo* waits;
  // the open import transaction
  tmTxnDesc* txn;
  int32_t txnOpen;
  uint32_t txnObjects, txnBackups, txnArchives, txnSpaceManaged;
  uint64_t txnBytes;
  // import selection: encoded wildcard patterns (slists; a null node, domain
  // or administrator list selects everything, a null file-space list
  // nothing) and the nodes whose files are not aggregated
  char** nodePatterns;
  char** domainPatterns;
  char** adminPatterns;
  char** fsPatterns;
  char** uniFsPatterns;
  int32_t noAggrCount;
  int32_t* noAggrIds;
  int32_t noAggrLoaded;
  int32_t trailerRead;
  // object import: the node of the last stored object and whether its
  // files go without aggregation
  int32_t xiLastNodeId;
  int32_t xiNoAggregate;
};

// A new record (message 132 naming "XI Parms" when it cannot be had); with
// `processName` and `command` given, copies of both.
XiParms* XiCreateRecord(const char* processName, const char* command);
void XiFreeRecord(XiParms* record);
// The process callbacks.
int xiQuery(int32_t number, void* record, char* text);
int xiQueryCounts(int32_t number, void* record, int32_t* objects, HiLo64* bytes);
int xiCancel(int32_t number, void* record, const char* canceller);
int XiProcessCancelled(XiParms* record);
// The bitfile layer's media events for the process.
constexpr int XI_MEDIA_MP_WAIT = 1, XI_MEDIA_MP_END = 2;
void XiMediaEvent(XiParms* record, int eventType, const XiMediaEventInfo* event);
// The object and group types of the stream and of the inventory.
int XiConvertToExpObjType(int type);
int XiConvertFromExpObjType(int code);
int XiConvertToExpGroupType(int type);
int XiConvertFromExpGroupType(int code);
// Wildcard texts: every byte but the wildcard codes 0x18 and 0x19 to EBCDIC
// (export) or to the local character set (import), in place.
void XiConvertExpWildCardText(unsigned char* text, int length);
void XiConvertImpWildCardText(unsigned char* text, int length);
void XiEncodeMatchingChars(unsigned char* text, int length);
void XiDecodeMatchingChars(unsigned char* text, int length);
// Enciphers (decrypt 0) or deciphers (decrypt 1) a password of `length`
// bytes in place under the key derived from `name`: 0, or -3.
int XiEncryptPassword(const char* name, unsigned char* buffer, int length, int decrypt);
// Asks the bitfile and sequential layers to end the media waits of the
// process (run on the cancelling thread).
void XiCancelMediaWaits(XiParms* record, const char* canceller);

// ===========================================================================
// The export stream over storage (a self-describing stream on sequential
// volumes, or the raw bytes of the server session named by the record)
// ===========================================================================
//
// All return 0, or a negative code after reporting the failure.

int XiOpenExportStream(XiParms* record);
// For media, the volumes written (an slist for the caller to free).
int XiCloseExportStream(XiParms* record, char*** volumes);
// One record of at most 32768 bytes.
int XiWriteExportData(XiParms* record, const unsigned char* buffer, uint32_t length);
// Holds one record back until the next object's data begins.
int XiQueueExportRecord(XiParms* record, const unsigned char* buffer, uint32_t length);
// Retrieves an object's data and writes it as data records. The caller sets
// headerLength (0 none, -1 may begin with an object header, else its length)
// and, for a backup record completed from the header, storedHeader with
// delayedRec (a 32768-byte block), delayedType and delayedVarLength.
int XiExportObject(XiParms* record, uint32_t objectIdLow, uint32_t objectIdHigh);
int XiOpenImportStream(XiParms* record);
int XiCloseImportStream(XiParms* record);
// Reads exactly `length` bytes of the stream.
int XiReadImportData(XiParms* record, unsigned char* buffer, uint32_t length);
// After an object record: 0 when a data record follows (its header is
// pending), -11 when none does (the next record is given back), -7 when the
// read failed or the data record's length is outside 4 to 32772.
int XiObjectHasData(XiParms* record);
// Stores an object of the given size from its data records (size 0 stores
// nothing) in the pool, in the record's transaction.
int XiImportObject(XiParms* record, const char* poolName, uint32_t objectIdLow, uint32_t objectIdHigh,
                   uint32_t sizeLow, uint32_t sizeHigh, int32_t nodeId, int32_t aggregate);
// Up to `length` bytes of the current object's data: a saved object header
// first, then its data records; nothing once the next record has come.
int ReadObjDataRecords(XiParms* record, unsigned char* buffer, uint32_t length, uint32_t* delivered);
// Reads and drops the data records of an object that is not imported.
int XiSkipObject(XiParms* record);

// Import transactions: one holds at most TXNGROUPMAX objects and ends before
// the object that would carry it over the byte limit. The session side
// applies the transaction's inventory rows at EndTxn; the import commits its
// own transaction (the bitfiles it stored) only when the session side kept
// those rows: on a commit vote, or an abort vote with reason 24 (an object
// skipped), or 32 (a duplicate) under merge file spaces.
constexpr int XI_TXN_SKIPPED = 24;
constexpr int XI_TXN_DUPLICATE = 32;
int XiCheckTransaction(void* endpoint, XiParms* record, uint64_t objectBytes);
int XiCommitTransaction(void* endpoint, XiParms* record);
int XiRollbackTransaction(XiParms* record);
int XiGetEndTxn(void* endpoint, int* vote, int* reason);
// The data callback of an object's retrieval (its context is the record):
// the object header is passed over or completes the delayed backup record,
// the data goes out as data records. 0, or -1 / -2 after a diagnostic.
int QueueDataRecords(void* context, const unsigned char* data, int32_t length);

// ===========================================================================
// The import driver
// ===========================================================================
//
// Results of an import (negative codes of the driver; a positive code is a
// command's return code that a reader passed up).
constexpr int XI_IMPORT_DONE = 0;
constexpr int XI_IMPORT_NO_FILEDATA = -13;
constexpr int XI_IMPORT_CANCELLED = -9;
constexpr int XI_IMPORT_COMM_FAILED = -8;
constexpr int XI_IMPORT_INVALID = -7;
constexpr int XI_IMPORT_READ_FAILED = -6;
constexpr int XI_IMPORT_PROTOCOL = -5;
constexpr int XI_IMPORT_NO_MEMORY = -3;
constexpr int XI_IMPORT_TXN_FAILED = -12;
constexpr int XI_IMPORT_AUTH_FAILED = -10;
constexpr int XI_IMPORT_DOWNLEVEL = -14;

// The lists that the readers of one import share.
struct XiImportInfoRec;

// The object parameters of the last object record: a change starts a new
// import transaction. Lengths start at -1.
struct XiObjectParms {
  int32_t nodeLength, fsLength, classLength;
  char node[64 + 1];
  char fileSpace[1024 + 8 + 1];
  char mgmtClass[30 + 1];
  int32_t copyType;  // 1 backup, 2 archive, 4 space-managed
};
constexpr int XI_COPY_BACKUP = 1, XI_COPY_ARCHIVE = 2, XI_COPY_SPACEMG = 4;

// An import from another server, on the calling (session) thread: 3 when it
// could not be set up, else XiImport's result.
int xiServerImport(const char* administrator, const char* sourceServer, int32_t exportId, int datesRelative,
                   int replaceDefinitions, int mergeFileSpaces, int preview, SessionDescriptor* session);
// Runs the import that `record` describes and frees the record: -1 when it
// could not start, else 0 (the outcome is reported by messages). Without the
// inline flag the calling thread ends instead of returning.
int XiImport(XiParms* record);
int PrepareParms(void* endpoint, XiParms* record);
int ProcessImportHeader(XiParms* record, const unsigned char* header);
void PrintImportStats(int result, XiParms* record);
// The outcome of the last import run on this thread by XiImport (for the
// session that started it); 0 before any.
int XiLastImportResult();
XiImportInfoRec* AllocImportInfoRec();
void FreeImportInfoRec(void* endpoint, XiParms* record, XiImportInfoRec* info);
void XiInitObjectParms(XiObjectParms* saved);
int TestCommitTxn(int nodeLength, const char* node, int fsLength, const char* fileSpace, int classLength,
                  const char* mgmtClass, int copyType, XiObjectParms* saved);
int GetNoAggrList(XiParms* record);
int XiAddNewFsName(XiImportInfoRec* info, const char* node, const char* fileSpace, const char* newName);
void XiResolveNewFsName(XiImportInfoRec* info, const char* node, const char* fileSpace, char* out, size_t outSize);
int XiAddDomainAssignment(XiImportInfoRec* info, const char* domain, const char* node);
int XiIsAssignedToDomain(XiImportInfoRec* info, const char* node);
int XiAddNewMcName(XiImportInfoRec* info, const char* domain, const char* policySet, const char* mgmtClass,
                   const char* newClass);
void XiResolveNewMcName(XiImportInfoRec* info, const char* domain, const char* policySet, const char* mgmtClass,
                        char* out, size_t outSize);

// The readers of file-space, access-rule and object records; each takes the
// record in the driver's buffer and returns 0 to go on or the import's
// result.
int XiProcessFileSpaceDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAuthorizationRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessArchiveDataRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessBackupDataRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessSpaceManageDataRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);

// ===========================================================================
// Definitions replayed as administrative commands
// ===========================================================================
//
// Each reader returns 0 to let the import go on, or the code that ends it.

constexpr int XI_CMD_BUFFER_SIZE = 1500;
// Outcomes of IssueDefUpdCmds and answers of IssueQueryCmd.
constexpr int XI_DEF_DEFINED = 0, XI_DEF_UPDATED = 1, XI_DEF_SYNTAX = 2, XI_DEF_LEFT = 3;
constexpr int XI_QRY_EXISTS = 0, XI_QRY_NOTFOUND = 1, XI_QRY_SYNTAX = 2, XI_QRY_UNKNOWN = 3;

int XiProcessNodeDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminSystemAuthRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminPolicyAuthRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminStorageAuthRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminOperatorAuthRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminAnalystAuthRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminNodeAuthRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info,
                              int recordType);
int XiProcessDomainDefRec(void* endpoint, XiParms* record, unsigned char* buffer);
int XiProcessPolicyDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessMgmtClassDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessMgmtClassSMDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessCopyGroupDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessScheduleDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessAdminScheduleDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessScheduleAssocDefRec(void* endpoint, XiParms* record, unsigned char* buffer, XiImportInfoRec* info);
int XiProcessClientOptSetDefRec(void* endpoint, XiParms* record, unsigned char* buffer);
int XiProcessClientOptionsDefRec(void* endpoint, XiParms* record, unsigned char* buffer);
int XiActivatePolicySets(void* endpoint, XiParms* record, XiImportInfoRec* info);
int XiDeleteTempPolicySet(void* endpoint, XiParms* record, const char* domain);
// Doubles the double quotes of `text` (room for `size` bytes) in place: 0,
// or -1 when the doubled text would not fit (nothing changed).
int DoQuotes(char* text, size_t size);

// ===========================================================================
// Import from another server: the session of type 17 and the raw stream
// ===========================================================================

struct SmServSess;
constexpr uint32_t SM_IMPORT_SERVER_VERB = 0x7000;
constexpr uint32_t SM_IMPORT_SERVER_RESP_VERB = 0x7100;
constexpr uint32_t SM_IMPORT_SERVER_FIXED = 40;
constexpr uint32_t SM_IMPORT_SERVER_RESP_LENGTH = 30;

// Handles one ImportServerVerb: 0 when the administrator is not authorised
// (the session goes on) or the import returned 0; 2 when the check or the
// answer failed or the verb is not valid; else xiServerImport's result.
int DoImportServer(SessionDescriptor* session, unsigned char* verb);
// Reads exactly `length` bytes of the raw stream: 0, or -1 when the session
// has a termination reason or the connection failed (reason 1 then set).
int smXiReadImportData(SessionDescriptor* session, unsigned char* buffer, uint32_t length);
// The source's side: opens an import on `targetServer` as `administrator`:
// 0 with the session, 1 refused, 2 error on the target or unknown
// administrator here, 3 memory, 8 communication or protocol failure.
int smXiSetupServer2ServerExport(const char* targetServer, const char* administrator, int32_t exportId,
                                 int datesRelative, int replaceDefinitions, int mergeFileSpaces, int preview,
                                 SmServSess** outbound);
int smXiWriteExportData(SmServSess* outbound, const unsigned char* data, uint32_t length);
// Flush, SignOff, flush, close: 0, or -1 when a flush or the SignOff failed.
int smXiCloseExportSession(SmServSess* outbound);
