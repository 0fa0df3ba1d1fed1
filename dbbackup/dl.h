// dl: the database dump, unload and load of the stand-alone utility modes.
// Each part keeps its declarations in a section of its own.
#pragma once

#include <cstdint>

#include "kernel/strutil.h"

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

// The control record of an unload run by the thread dlUnloadThread.
struct DlDumpParm;

// Dumps (byKey 0) or unloads (byKey 1) the whole database, or the table
// `tableName` ("*" for all), to volumes of `deviceClass` or to scratch
// volumes; `reserved` is 0. 0 when it completed, non-zero after its own
// messages.
int dlDump(const char* commandName, int reserved, const char* deviceClass, slist volumes, int scratch,
           const char* tableName, int byKey);
// Loads the database, or one table, from volumes of `deviceClass`; *pending
// is set when work is left to do after the load. 0 when it completed; -13
// when it ended before changing the database; other values on failure.
int dlLoad(const char* commandName, int reserved, const char* deviceClass, slist volumes, const char* tableName,
           int32_t* pending);

// The control record: 0, or -3 after message 4010 when memory is short.
int dlCreateDumpParm(DlDumpParm** parm);
void dlDestroyDumpParm(DlDumpParm* parm);
void dlSetDumpCommandName(DlDumpParm* parm, const char* commandName, const char* issuer);
void dlSetDumpProcessId(DlDumpParm* parm, int32_t processNumber);
void dlSetDumpConsistency(DlDumpParm* parm, int consistent);
// The record takes over the list.
void dlSetDumpVolumeList(DlDumpParm* parm, slist volumes, int scratch);
// `classId` -1 keeps the id the record holds.
void dlSetDumpDevClass(DlDumpParm* parm, const char* deviceClass, int32_t classId);
// Thread entry "dlUnloadThread": the unload by key of the record, which it
// frees; its result is the thread's result (0 on success).
int dlUnloadThread(void* parm);
// Thread entry "dlDumpThread": the online dump by page of a running server,
// as a background process of the record's process number; it frees the
// record, and its result is the thread's result.
int dlDumpThread(void* parm);
// The process callbacks of such a dump: the cancel sets the record's cancel
// flag and cancels its media waits; the status formats message 4025 into
// `buffer` (room for a message). Both answer 0.
int dlCancelDump(DlDumpParm* parm, const char* text);
int dlGetDumpStatus(DlDumpParm* parm, char* buffer);
