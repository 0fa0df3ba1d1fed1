// The move engine of the sequential store that MOVE DATA and reclamation
// share, and the entries of those processes (bitfile/README.md, "Move
// data", "Reclamation").
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "bitfile/af.h"
#include "bitfile/bf_copyctl_int.h"
#include "kernel/out.h"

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

// ===========================================================================
// The batch steps of the copy engine and the move engine
// (bitfile/af_move_batch.cpp)
// ===========================================================================

namespace af {

// A data transaction of the move's session: 0, 87 after the diagnostic
// `failure` when none begins, or 83 (the transaction aborted) when the
// bitfile or sequential part cannot be joined.
int BeginDataTxn(afMoveCtl* m, tmTxnDesc** t, bfTxnDesc** d, const char* failure);

// A copy control's worker record set up for its operation: its report, the
// process class and operation code, the copy control, the target pool and
// the command, its start date and clock.
void SetUpCopyWorker(afMoveCtl* m, bfCopyCtl* c, int32_t processClass, int32_t opCode);
// A worker that does not start: its session ended, its transaction aborted
// and the record freed (the caller then ends the operation's thread).
void DropCopyWorker(afMoveCtl* m);
// The end of a backup's or a restore's worker: its end message `message`
// on its report (naming the process and `pool` when `withPool`, else the
// command and the process), its volume back to the queue when `pushBack`,
// its process ended (a failure fails the operation), its session and its
// transaction ended.
void EndCopyWorker(afMoveCtl* m, bfCopyCtl* c, int result, int message, bool withPool, const char* pool,
                   bool pushBack);
// The worker's transaction and its bitfile session of `type`: 0, or 83
// after the diagnostic (the handle stays null).
int BeginWorkerTxn(afMoveCtl* m);
int BeginWorkerSession(afMoveCtl* m, int type);

// A row of AF.Vol.Segments of the source volume, or the one held back for
// the next batch (`have`).
struct SegmentRow {
  bool have = false;
  int32_t poolId = 0, srvId = 0, segNo = 0;
  uint64_t bitfileId = 0;
};

// The scan of AF.Vol.Segments of the move's source volume, each row read
// under the bitfile root's shared lock unless `lockRoot` is off.
struct SegmentScan {
  TableHandle* h = nullptr;
  tmTxnDesc* t = nullptr;
  bool lockRoot = true;
  // From the volume's first row, or from (start, offset): 0 or 87 after
  // message 101 or 105 on the move's report.
  int Open(afMoveCtl* m);
  int OpenAt(afMoveCtl* m, int32_t start, int32_t offset);
  // 0 with a row, 1 at the end, or a failure.
  int Next(int32_t* poolId, int32_t* srvId, uint64_t* bitfileId, int32_t* segNo);
  // The row held back in *pending (then cleared), else the next row read
  // (*read): 0, 1 at the end, or a failure.
  int Take(SegmentRow* pending, SegmentRow* row, bool* read);
};

// The batch's counts (files and bytes done and unread) added to the
// process's totals (with `bitfiles` bitfiles) and cleared; the caller holds
// the copy mutex.
void AddBatchCounts(afMoveCtl* m, int32_t bitfiles);

// A move's figures for its process query, taken under the copy mutex:
// files and bytes moved and unread (the batch's included) and the size of
// the bitfile being moved ("None" between bitfiles), the sizes as text.
struct MoveFigures {
  int32_t files = 0;
  int32_t unread = 0;
  std::string bytes, unreadBytes, current;
};
MoveFigures TakeMoveFigures(afMoveCtl* m);

// A cancel of the move's process: the move is marked cancelled (its
// engine stops at the next bitfile) and its session's media waits are
// cancelled, whose answer it gives.
int CancelMove(afMoveCtl* m, const char* administrator);

// A move's process status (PROC_STATUS_SIZE bytes): `text` and, on a line
// of their own, the media waits of the move.
void MoveStatus(afMoveCtl* m, const char* text, char* status);

// The objects a bitfile holds: an aggregate's logical files, or the
// bitfile itself (`self`) when it holds none or the look-up fails.
struct BitfileObjects {
  uint64_t self = 0;
  uint64_t* list = nullptr;
  int32_t count = 0;
  BitfileObjects() = default;
  BitfileObjects(const BitfileObjects&) = delete;
  BitfileObjects& operator=(const BitfileObjects&) = delete;
  ~BitfileObjects() {
    if (list != &self && list != nullptr) PK_FREE(list);
  }
  // bfResolveSuperBitfile's answer.
  int Resolve(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId);
};

// Whether `b` would end the batch of `count` bitfiles being gathered: it
// belongs to another cluster than the batch's, or spans volumes.
bool EndsBatch(const afMoveCtl* m, int32_t count, const afBitfile* b);

// The row `r` held back in *pending for the next batch, its descriptor `b`
// freed, and the batch being gathered ended (*full): 0.
int HoldBack(SegmentRow* pending, const SegmentRow& r, afBitfile* b, bool* full);

// The bitfiles of one batch, each with the alias its operation names; the
// batch owns their descriptors.
template <class Item>
struct BatchList {
  Item* items = nullptr;
  int32_t count = 0;
  int32_t room = 0;
  uint64_t bytes = 0;
  // 0, or 83 after message 132.
  int Append(afBitfile* b, uint64_t alias) {
    if (count == room) {
      int32_t n = room == 0 ? 64 : room * 2;
      auto* grown = static_cast<Item*>(PK_ALLOC(sizeof(Item) * static_cast<size_t>(n)));
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "bitfile batch", static_cast<int>(sizeof(Item) * n));
        return BF_NO_MEMORY;
      }
      if (items != nullptr) {
        std::memcpy(grown, items, sizeof(Item) * static_cast<size_t>(count));
        PK_FREE(items);
      }
      items = grown;
      room = n;
    }
    Item item{};
    item.b = b;
    item.alias = alias;
    items[count++] = item;
    bytes += b->size;
    return 0;
  }
  // Adds `b` to the batch; the first bitfile gives the batch its cluster
  // when `keyCluster`. 0, or 83 (after message 132, `b` freed).
  int Add(afMoveCtl* m, afBitfile* b, uint64_t alias, bool keyCluster) {
    if (count == 0 && keyCluster) {
      m->batchSrvId = b->srvId;
      m->batchCk1 = b->ck1;
      m->batchCk2 = b->ck2;
    }
    int rc = Append(b, alias);
    if (rc != 0) AfFreeBitfile(b);
    return rc;
  }
  // Gathers the next batch (the last one freed first) from `scan`: up to
  // `limit` bitfiles, or until `threshold` bytes are passed. Each row (the
  // one held back in *pending first) goes to `judge`, with whether it was
  // read now; `judge` adds its bitfile, passes it over or holds the row back
  // in *pending and sets *full, answering 0 or a failure. 0 (*end when the
  // scan ended), 18 when the move is cancelled, or the failure.
  int Gather(afMoveCtl* m, SegmentScan& scan, SegmentRow* pending, int32_t limit, uint64_t threshold, bool* end,
             const std::function<int(const SegmentRow& row, bool read, bool* full)>& judge) {
    Discard();
    *end = false;
    while (count < limit && bytes <= threshold) {
      if (__atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0) return 18;
      SegmentRow row;
      bool read = false;
      int rc = scan.Take(pending, &row, &read);
      if (rc == 1) {
        *end = true;
        return 0;
      }
      if (rc != 0) return rc;
      bool full = false;
      if ((rc = judge(row, read, &full)) != 0) return rc;
      if (full) return 0;
    }
    return 0;
  }
  // The one-at-a-time retry: each bitfile not yet done, up to three
  // attempts, each in a data transaction of its own that `attempt` gets
  // begun (with the item and the attempt's number). `attempt` ends its
  // transaction and answers 0 to go on with the next bitfile (with *again, to
  // try this one once more) or the failure that ends the retry. 0, 18 when
  // the move is cancelled before an attempt, a transaction's failure to
  // begin, or the failure.
  int RetryEach(afMoveCtl* m,
                const std::function<int(Item& item, int attempt, tmTxnDesc* t, bfTxnDesc* d, bool* again)>& attempt) {
    for (int32_t i = 0; i < count; ++i) {
      Item& f = items[i];
      if (f.done != 0) continue;
      for (int n = 1; n <= 3; ++n) {
        if (__atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0) return 18;
        tmTxnDesc* t = nullptr;
        bfTxnDesc* d = nullptr;
        int rc = BeginDataTxn(m, &t, &d, "Error beginning migration transaction.~");
        if (rc != 0) return rc;
        bool again = false;
        if ((rc = attempt(f, n, t, d, &again)) != 0) return rc;
        if (!again) break;
      }
    }
    return 0;
  }
  // Frees every descriptor.
  void Discard() {
    for (int32_t i = 0; i < count; ++i) AfFreeBitfile(items[i].b);
    count = 0;
    bytes = 0;
  }
  ~BatchList() {
    Discard();
    if (items != nullptr) PK_FREE(items);
  }
};

}  // namespace af
