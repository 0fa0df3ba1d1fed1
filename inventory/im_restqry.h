// Restartable restores shown and ended: QUERY RESTORE and CANCEL RESTORE
// (server role), a client's query and cancel of its own restores, the
// RESTORES SQL table, and the cancel flag of a running restore.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/sqltab.h"
#include "table/tb.h"

struct admCmdDesc;
struct tmTxnDesc;
struct RestoreCtl;

// The command handlers: a command return code.
int imQueryRestore(admCmdDesc* command);
int imCancelRestoreCmd(admCmdDesc* command);

// A client's cancel of its restore `sessNum` begun at `restoreTs`, in the
// caller's transaction. Only a row of the requesting node (`nodeId`), and of
// the requesting owner when one is given, is cancelled: 0, 8 (no such
// restore of the requester, or its session could not be cancelled), 17, 19.
int imCancelRestoreVerb(tmTxnDesc* transaction, int32_t sessNum, PackedDate restoreTs, int32_t nodeId,
                        const char* owner, int32_t ownerLength);

// A client's query of its restartable restores. The caller sets the first
// three fields; each imGetNextRestore fills the row's fields, whose texts
// point into `rowBuffer` until the next call.
struct RestoreQuery {
  int32_t nodeId;            // the querying node
  const char* ownerPattern;  // encoded; null or empty for every owner
  int32_t ownerPatternLength;
  int32_t rowNodeId;
  int32_t fsId;
  int32_t objType;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  const char* owner;
  int32_t ownerLength;
  int32_t sessNum;
  PackedDate restoreTs;
  PackedDate pitDate;
  int32_t spaceMgWanted;
  int32_t reqOpt1, reqOpt2, reqOpt3;
  int32_t subdirMode;
  int32_t reqWord1, reqWord2;
  const unsigned char* clientOptions;
  int32_t clientOptionsLength;
  tmTxnDesc* transaction;
  TableHandle* table;
  ColumnVector row[31];
  unsigned char rowBuffer[TB_ROW_BUFFER_SIZE];
};
// 0 or 19; 0 with the next row, 1 at the end; 0.
int imOpenRestoreQuery(tmTxnDesc* transaction, RestoreQuery* query);
int imGetNextRestore(RestoreQuery* query);
int imCloseRestoreQuery(RestoreQuery* query);

// 1 when the text is an optional minus sign followed by decimal digits
// only (a lone minus sign included), else 0 (the empty text too).
int IsIntStr(const char* text);

// The RESTORES table of the SQL catalogue (server role).
constexpr int IM_RESTORES_DEGREE = 7;
extern const SqlColumnDesc imRESTORES_ColumnVect[IM_RESTORES_DEGREE];
int imRESTORES_Open(void* userData, void* context, void** cursor);
int imRESTORES_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int imRESTORES_Fetch(void* cursor, void* context, SqlValue** row);
void imRESTORES_Close(void* cursor, void* context);
