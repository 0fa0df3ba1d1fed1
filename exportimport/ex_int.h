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

// The selection lists of an export's XIPrepParms: the answer's result.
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
