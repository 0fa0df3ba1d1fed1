// df: the disk bitfile store. Bitfiles, clusters and segments on disk
// volumes, migration and caching. Each part keeps its declarations in a
// section of its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the disk bitfile store with their column counts, for the
// database's column registry: the number of tables (9), with the list in
// *list.
int dfGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// What the bitfile layer asks of the disk store
// ===========================================================================

struct tmTxnDesc;
struct OutputStream;
struct bfTxnDesc;

// Until the disk store is built (and in the storage agent, where it never
// starts) each answers "not in the disk store" (1) and changes nothing.
int DfInstall(tmTxnDesc* transaction);
int DfUpdateLogOcc(bfTxnDesc* bfTxn, int32_t srvId, uint64_t aggrId, uint64_t logDecr, int32_t files);
int DfTestBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int lock);
int DfExistsBitfileInPool(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* exists);
int DfIsBitfileDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* damaged);
int DfSetBitfileDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId);
int DfSetBitfileUnDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId);
void DfUnlockBfRoot(tmTxnDesc* transaction);
void DfUnlockBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId);
void DfFreeBitfile(void* bitfile);
int DfExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t volId, int32_t start, int32_t offset,
                    int* exists, uint64_t* bitfileId);
int DfShowTransferStats(OutputStream* stream, int32_t poolId);
void DfDeletePool(const char* poolName);

// ===========================================================================
// Creation, retrieval, deletion and the transaction (server role; in the
// storage agent, where the disk store never starts, a disk pool takes no
// bitfile (22) and holds none (1))
// ===========================================================================

#include "storage/ss.h"
#include "storage/ss_xfer.h"
#include "storage/ss_records.h"
struct SubBitfileInfo;

int DfInit();
int DfCreate(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
             uint64_t estimate, SsDataSource source, void* sourceArg, int mode, uint64_t* bytesStored);
int DfCopy(bfTxnDesc* bfTxn, int32_t targetPoolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
           uint64_t bytesStored, int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t numSegs, int32_t dataFormat,
           int32_t priority, int aggregate, int32_t* volId);
int DfClone(bfTxnDesc* bfTxn, int32_t srcSrvId, uint64_t srcBitfileId, int32_t srcPoolId, int32_t srcStrategy,
            const SegmentDesc* srcSegs, int32_t numSegs, uint64_t estimate, int32_t dataFormat, int32_t ck1,
            int32_t ck2, int32_t targetPoolId, int32_t newSrvId, uint64_t newBitfileId, int wait);
// Reads the logical file `objId` from a usable disk copy of one of the
// entries' bitfiles: 0, 1 none here, 15 a volume unavailable, or an error.
int DfRtrv(bfTxnDesc* bfTxn, int32_t srvId, uint64_t objId, const SubBitfileInfo* list, int32_t count,
           int processFlag, int transferValue, SsDataSink sink, void* sinkArg, int* retry, uint64_t* bytes);
int DfAuditBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, HiLo64 offset,
                   HiLo64 length, void* auditRecord, uint64_t* bytes);
int DfGetRtrvInfo(tmTxnDesc* transaction, int32_t srvId, const SubBitfileInfo* list, int32_t count, int cachedAllowed,
                  uint64_t* size);
int DfGetRtrvOrder(tmTxnDesc* transaction, int32_t srvId, const SubBitfileInfo* list, int32_t count, uint8_t* order);
int DfGetLogicalAttr(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, uint64_t* size, int32_t* dataFormat,
                     uint32_t* allDamaged);
int DfBeginAuditVol(tmTxnDesc* transaction, int32_t volId);
void DfNoteRtrvTxnGroupEnd();
int DfDestroyAll(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId, int tolerant);
// The participant's votes and end (the bitfile layer's participant calls
// them): 0 commit or 1 abort; outcome 0 committed.
int DfPrepareTxn(bfTxnDesc* bfTxn);
void DfEndTxn(bfTxnDesc* bfTxn, int outcome);
// Starts the disk migration once the stores run (server role): the pools'
// occupancy read from the catalogue, then the agent thread that starts a
// migration process for each disk pool above its high threshold. 0, or -1
// when the thread cannot start; a second call does nothing.
int DfStartMigration();
