// sf: server-free data movement of client node sessions. Each part keeps its
// declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"

// The tables of server-free data movement with their column counts, for the
// database's column registry: the number of tables (1), with the list in
// *list.
int sfGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Server-free global attributes (node/remote_ops.cpp): server-free data
// movement is never available here.
// ===========================================================================

struct admCmdDesc;
struct tmTxnDesc;
// The command that would set the attributes: message 2000 on its output, 2.
int sfSetServerFree(admCmdDesc* command);
// Status 0 (only 3 would mean available) and 0: 0.
int sfGetStatusInfo(int32_t* status, int32_t* second);
// No data mover is a server-free engine: *answer 0, 0.
int sfQueryEngine(const char* name, int32_t* answer, int flag);
int sfGetDmSessCount(const char* mover, int32_t* count);
void* sfGetCurAttribP();
// The lock of the attributes (class 85000, name space 0, no key, waiting) in
// `mode`: 0, or -1 when refused.
int SfLockGlobalAttr(tmTxnDesc* transaction, int mode);
