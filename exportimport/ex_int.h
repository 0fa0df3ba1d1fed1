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
