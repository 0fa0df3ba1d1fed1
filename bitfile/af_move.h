// The move engine of the sequential store that MOVE DATA and reclamation
// share, and the entries of those processes (bitfile/README.md, "Move
// data", "Reclamation").
#pragma once

#include <cstdint>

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
// accessible, 57 offsite, 82, 83, 84, 87.
int AfMoveData(void* session, const char* volName, int32_t volId, int32_t poolId, const char* targetPool,
               int32_t targetPoolId, const char* command, int reconstruct, int32_t* processNumber, char* outVolName,
               OutputStream* stream);
int AfMoveDataQuery(int32_t number, void* control, char* status);
int AfMoveDataQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfMoveDataCancel(int32_t number, void* control, const char* administrator);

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
// Starts the reclamation agent (once per run; later calls do nothing): 0 or
// 84.
int AfStartReclamation();
// The callbacks of a reclamation process.
int AfRclmQuery(int32_t number, void* control, char* status);
int AfRclmQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfRclmCancel(int32_t number, void* control, const char* administrator);

// Migration of sequential pools into their next pools: the restart scan
// (every pool holding clusters gets a descriptor marked for refresh: 0, 83,
// 87), the agent thread and one pass over the pools (called and returning
// with the bitfile anchor's mutex held: 0, or -1 when a thread could not
// start), and the start of both once per run (0 or 84).
int AfMigrationRestart();
int AfMigrationAgent(void* argument);
int CheckMigration();
int AfStartMigration();
// The callbacks of a migration process.
int AfMigrQuery(int32_t number, void* control, char* status);
int AfMigrQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfMigrCancel(int32_t number, void* control, const char* administrator);
// The repeated-selection guard of a pool's volume choice: 0 to go ahead, -1
// to skip the volume this cycle (after a pause of 5 seconds); a volume
// selected a fourth time in a row is made UNAVAILABLE (message 1180).
int AfRepeatCheck(int32_t volId, const char* volName, int32_t* lastVol, int32_t* count);
