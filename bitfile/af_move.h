// The move engine of the sequential store that MOVE DATA and reclamation
// share, and the entries of those processes (bitfile/README.md, "Move
// data", "Reclamation").
#pragma once

#include <cstdint>

#include "bitfile/af.h"
#include "bitfile/bf_copyctl_int.h"

// Process classes of a move control.
constexpr int32_t AF_MOVE_CLASS_DATA = 0;
constexpr int32_t AF_MOVE_CLASS_MIGRATE = 1;
constexpr int32_t AF_MOVE_CLASS_RECLAIM = 2;
constexpr int32_t AF_MOVE_CLASS_NODE = 4;

// Moves what the process must move off the control's source volume into
// its target pool, cluster by cluster when the target pool is collocated:
// 0, 13 the target pool is full, 18 cancelled, 82 (also: bitfiles of a file
// space with a pending restartable restore were left), 83, 87, 88, or the
// result of a transfer.
int AfMoveVolume(afMoveCtl* control);
// The copy of a bitfile onto other volumes of its own pool.
int AfRelocateBitfile(bfTxnDesc* descriptor, const afBitfile* bitfile, int32_t opCode, int32_t* volId);

// MOVE DATA of a sequential volume, the session holding the volume's lease:
// 0 once the process started (with a stream: the process's result once it
// ended), 46 empty, 47 and 56 not accessible, 48 and 59 (the other volume's
// name in `outVolName`) a volume holding parts of its files is not
// accessible, 82, 83, 84, 87. A volume that is offsite, or whose files
// span an offsite volume, is emptied by the offsite move (1: it found
// nothing to move).
int AfMoveData(void* session, const char* volName, int32_t volId, int32_t poolId, const char* targetPool,
               int32_t targetPoolId, const char* command, int reconstruct, int32_t* processNumber, char* outVolName,
               OutputStream* stream);
int AfMoveDataQuery(int32_t number, void* control, char* status);
int AfMoveDataQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfMoveDataCancel(int32_t number, void* control, const char* administrator);
// The end message of a move-data process by its result (-1: none).
int AfMoveDataEndMessage(int result);
// Names each logical file of a damaged bitfile that a move leaves where it
// is (with the move's other-volumes flag, in `name` the pool it is in): 0
// or 87, or 83.
int AfReportDamagedBitfile(afMoveCtl* control, int32_t srvId, uint64_t bitfileId, const char* name);

// Offsite moves (bitfile/af_move_offsite.cpp): the data of offsite
// copy-pool volumes is copied again into their pool from copies that can
// be read, and the offsite copies are deleted; the offsite volumes are
// never mounted. The move control names the volumes (volList, volCount)
// and their pool (poolName, srcPoolId); its class is that of the move data
// or reclamation that turned into an offsite move. A move data's move
// control belongs to the offsite move from the call on (it is freed by the
// move, whatever the result); a reclamation's stays the reclamation's.
// 0, 1 nothing to move, 83, 84, 87, or with a stream or for a reclamation
// the worker's result.
int AfMoveOffsiteData(afMoveCtl* control, int32_t* processNumber);
int ReclaimOffsiteVolume(afMoveCtl* control);
// Begins the offsite move of `volCount` volumes of the copy pool
// `sourcePoolId` into `targetPoolId`: its copy control (kind 3, not linked
// into the list of copy controls) and queue thread. 0, 83, 84.
int bfBeginOffsiteVolumeMove(int32_t sourcePoolId, int32_t targetPoolId, const char* sourcePool,
                             const char* targetPool, const int32_t* volIds, const char* const* volNames,
                             int32_t volCount, afMoveCtl* moveControl, bfCopyCtl** control, OutputStream* stream);
// Runs the offsite move's worker: 0, 1 (nothing to move), 83, 84, or for a
// reclamation the worker's result.
int bfOffsiteMoveVolume(bfCopyCtl* control, int32_t* processNumber, OutputStream* stream);
int AfMoveOffsiteVolume(bfCopyCtl* control, int32_t* processNumber, OutputStream* stream);
void BfEndOffsiteMoveThread(bfCopyCtl* control, int workerFlag);
// The offsite move's test of one bitfile through its aliases, with the id
// of the alias whose offsite copy goes (0 when none must move).
int BfTestOffsiteMoveFileEx(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, bfCopyCtl* control,
                            int* mustMove, uint64_t* aliasId);
// The best copy of a bitfile for a move (any pool, not damaged, volumes at
// most UNAVAILABLE) and the primary pool that holds it, through its
// aliases (strategy 10 disk, 30 sequential).
int BfGetBestMoveDataVols(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t* poolId,
                          int32_t** volIds, int32_t* count);
int BfGetPrimaryPool(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, uint64_t* outBitfileId,
                     int32_t* poolId, int32_t* strategy);

// MOVE DATA of a disk volume (the disk store's side).
int DfMoveData(void* session, const char* volName, int32_t volId, int32_t poolId, const char* targetPool,
               int32_t targetPoolId, const char* command, int32_t* processNumber, OutputStream* stream);

// Whether a contents query of the sequential volume finds a bitfile: 0 and
// the flag, or the query's code.
int AfVolumeHasContents(tmTxnDesc* transaction, int32_t volId, int* hasContents);
// Deletes a scratch volume on which a contents query finds nothing, in a
// transaction of its own: 0 deleted, 1 kept (it holds data, it is no
// scratch volume, or sequential storage keeps it: in use, offsite, locked),
// or a failure after a diagnostic naming `caller`.
int AfDeleteEmptyVolume(int32_t volId, const char* volName, const char* caller);

// Reclamation: the agent thread that the server role starts once, and one
// pass over the pools (called and returning with the bitfile anchor's
// mutex held): 0, or -1 when a thread could not start.
int AfReclamationAgent(void* argument);
int CheckReclamation();
// The reclamation thread of one pool (its descriptor): started by either
// agent, which sets the pool's reclamation executing flag; the thread
// clears it as it ends.
int AfReclamationThread(void* pool);
// Starts a detached reclamation thread for `p` and marks the pool as
// reclaiming: 0, or -1 (with a diagnostic) when the thread cannot start.
int AfStartReclamation(afPoolDesc* p);
// The callbacks of a reclamation process.
int AfRclmQuery(int32_t number, void* control, char* status);
int AfRclmQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfRclmCancel(int32_t number, void* control, const char* administrator);

// Migration of sequential pools into their next pools: the restart scan
// (every pool holding clusters gets a descriptor marked for refresh: 0, 83,
// 87), the agent thread and one pass over the pools (called and returning
// with the bitfile anchor's mutex held: 0, or -1 when a thread could not
// start); bitfile/af.h has the start of both once per run.
int AfMigrationRestart();
int AfMigrationAgent(void* argument);
int CheckMigration();
// The callbacks of a migration process.
int AfMigrQuery(int32_t number, void* control, char* status);
int AfMigrQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfMigrCancel(int32_t number, void* control, const char* administrator);
// The repeated-selection guard of a pool's volume choice: 0 to go ahead, -1
// to skip the volume this cycle (after a pause of 5 seconds); a volume
// selected a fourth time in a row is made UNAVAILABLE (message 1180).
int AfRepeatCheck(int32_t volId, const char* volName, int32_t* lastVol, int32_t* count);
