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

// ---------------------------------------------------------------------------
// The export direction of the verbs (export_verbs.cpp, export_defn.cpp,
// export_objects.cpp)
// ---------------------------------------------------------------------------

#include "kernel/date.h"
#include "kernel/strutil.h"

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
