// ex: declarations shared by the files of export and import only.
#pragma once

#include <cstdint>

#include "kernel/pk.h"

// ---------------------------------------------------------------------------
// In-memory connection
// ---------------------------------------------------------------------------

// xiInitSession with another entry on the session side's endpoint than
// XiSessionThread (the entry must end with xiEndSessionSide).
void* xiInitSessionWith(const char* ownerName, PkThreadEntry entry);
// The session side lets go for good (what XiSessionThread does when its
// session has ended); the endpoint must not be used after it.
void xiEndSessionSide(void* sessionEndpoint);
// The transfers now under way on the connection, both sides together (a
// call blocked on a full or empty buffer counts): -1 for no endpoint.
int xiCallsUnderWay(void* endpoint);

// ---------------------------------------------------------------------------
// The lists that the definition readers share (exportimport/import_driver.cpp)
// ---------------------------------------------------------------------------

struct XiImportInfoRec;
enum XiInfoList {
  XI_LIST_ADMINS_NOT_IMPORTED = 1,
  XI_LIST_SCHEDS_NOT_IMPORTED = 2,
  XI_LIST_TEMP_ACTIVE = 3,
  XI_LIST_KNOWN_DOMAINS = 4,
};
void xiListAdd(XiImportInfoRec* info, int list, const char* text);
int xiListHas(XiImportInfoRec* info, int list, const char* text);
int xiTempActiveCount(XiImportInfoRec* info);
const char* xiTempActiveDomain(XiImportInfoRec* info, int i);
void xiTempActiveClear(XiImportInfoRec* info);

// Writes exactly `length` raw stream bytes on the session's connection,
// counted as smXiReadImportData counts what it reads: 0 or -1.
struct SessionDescriptor;
int smXiSessionWrite(SessionDescriptor* session, const unsigned char* data, uint32_t length);

struct tmTxnDesc;
int smPrepExportLists(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);

// ---------------------------------------------------------------------------
// The response item reader's steps (exportimport/import_session.cpp)
// ---------------------------------------------------------------------------

struct XiSessionBuffer;
struct XiRespItem;
// XiReadRespItem; with wholeTable 0 a table item is read only up to its
// first value (its column count in the item).
int xiReadRespItemOf(void* endpoint, XiSessionBuffer* buffer, XiRespItem* item, int wholeTable);
// A table's head from behind its type byte (count, header, column items).
int xiReadTableHead(void* endpoint, XiSessionBuffer* buffer, uint32_t* columns);
// A table's value items up to and with its end-of-table item.
int xiSkipTableValues(void* endpoint, XiSessionBuffer* buffer);

// ---------------------------------------------------------------------------
// The import driver's connection and stream (exportimport/import_driver.cpp)
// ---------------------------------------------------------------------------

struct XiParms;
// What XiImport opens: its administrative session (xiInitSession) and its
// stream (XiOpenImportStream).
struct XiImportSeam {
  void* (*initSession)(const char* ownerName);
  int (*openStream)(XiParms* record);
};
// Replaces them (null, or a null member: the program's own) and returns
// what was there. For fuzz targets, which have no server of their own.
XiImportSeam xiSetImportSeam(const XiImportSeam* seam);

// ---------------------------------------------------------------------------
// Import of object, file-space and access-rule records
// (exportimport/import_objects.cpp, import_filespaces.cpp)
// ---------------------------------------------------------------------------

struct XiImportInfoRec;
// Stores an object like XiImportObject, its bitfile under the file-space id
// given; with `exact` above 0 the store fails (message 693) when the data
// records end before that many bytes.
int XiImportObjectExact(XiParms* record, const char* poolName, uint32_t objectIdLow, uint32_t objectIdHigh,
                        uint32_t sizeLow, uint32_t sizeHigh, int32_t nodeId, int32_t fsId, int32_t aggregate,
                        uint64_t exact);
// 1 when a file-space name is selected by the import's lists (a tagged
// name by the list of UTF-8 names, where the match-any code alone matches
// every name; any other non-empty name by the list of plain names).
int XiFileSpaceSelected(XiParms* record, const char* name, int length);
// The inserts of an object that cannot be imported; each output is filled
// when given (version and type texts XI_INSERT_SHORT_SIZE bytes, the message
// OUT_MAX_MESSAGE + 1, node 65, file space and high-level name 1025,
// low-level name 513, the name text XI_INSERT_NAME_SIZE).
constexpr int XI_INSERT_SHORT_SIZE = 32;
constexpr int XI_INSERT_NAME_SIZE = 1025 + 513 + 2;
int FormatInserts(XiParms* record, int objType, int msgNum, int nodeLength, const char* node, int fsLength,
                  const char* fileSpace, int hlLength, const char* hl, int llLength, const char* ll,
                  char* versionText, char* typeText, char* msgText, char* nodeText, char* fsText, char* hlText,
                  char* llText, char* nameText);
// The stored object header of a backup version (a block of 4434 bytes for
// the caller to free): 0, -5 without the XIInsertResp2 answer or when the
// answer's length does not hold the fields, -3 after message 132.
int CreateBackInsNormE(const unsigned char* record, uint32_t fixed, const unsigned char* verb,
                       const unsigned char* answer, unsigned char** header, uint32_t* length);
// Whether the node has the file space (FSQry): 0 yes, -11 no, -7 after
// message 690, -8, -5, or the failure of the answer's receive.
int QueryFileSpace(void* endpoint, const char* node, int nodeLength, const char* fileSpace, int fsLength,
                   XiParms* record);
// The name a file space that exists already is imported under for the
// counter (its last characters give way to the counter; a UTF-8 name keeps
// its length and its tag): its length in `out` (terminated), -1 when it
// does not fit `outSize`.
int XiNewFsName(const char* name, int length, int counter, char* out, int outSize);

// ---------------------------------------------------------------------------
// The export direction of the verbs (export_verbs.cpp, export_defn.cpp,
// export_objects.cpp)
// ---------------------------------------------------------------------------

#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/strutil.h"
#include "contract/sm_desc.h"

// Every definition command of an export is built in a buffer of this size.
constexpr int XI_EXPORT_COMMAND_SIZE = 1500;
// Each text of a file-space selection is taken into an area of this size.
constexpr int XI_FS_PATTERN_AREA = 1024;
// The longest class pattern: "QUERY ADMIN ", a 64-byte administrator name,
// " CLASSES=", the pattern and " FORMAT=GUI" fit the command buffer.
constexpr int XI_CLASS_PATTERN_MAX = XI_EXPORT_COMMAND_SIZE - 1 - 12 - 64 - 9 - 11;
constexpr uint32_t XI_COMMAND_NAME_MAX = 256;

// The export control of an administrator session (kept for the session's
// life in its `exportCtl`).
struct XiExportCtl {
  int32_t exportType;  // 0 administrators, 1 nodes, 2 policy, 3 server
  int32_t preview;
  int32_t merge;
  PackedDate exportDate;
  char admin[65];      // the signed-on administrator
  char* commandName;   // set once
  char* classPattern;
  slist domains;
  slist admins;
  slist nodes;
  slist fsNames;
  int32_t* fsIds;
  int32_t fsIdCount;
};

// The session's export control (made when `create` and there is none yet:
// null after message 132).
XiExportCtl* smGetExportCtl(SessionDescriptor* session, bool create);
// The privilege classes of a comma-separated class pattern: 0, 4 after
// message 2155, 18.
int VerifyClassPattern(const char* commandName, const char* pattern);
// Announces `kind` with an XIQryDefnResp and runs `command` as an
// administrative command of the session under the export's administrator:
// 0, or 1.
int DoExportCommand(SessionDescriptor* session, XiExportCtl* ctl, const char* command, int kind);
struct ImExportSession;
// Hands the export's nodes, file-space names and ids to the inventory's
// export: 0, 1, 2 (nothing selected), 14, 16, 17.
int SetObjectNames(tmTxnDesc* transaction, XiExportCtl* ctl, ImExportSession* inventoryExport);
// The entries of a list joined by commas into `out` (`size` bytes).
char* BuildString(slist list, char* out, size_t size);
