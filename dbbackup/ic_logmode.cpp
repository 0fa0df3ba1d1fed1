// The recovery log mode (SET LOGMODE): NORMAL or ROLLFORWARD, kept in
// restart record 7. The switch runs as a database-wide operation in a
// transaction of its own; the switch to NORMAL drops the roll-forward
// positions of the header page under the restart record's phase 1, the
// switch to ROLLFORWARD requires a full backup before the next incremental.
#include "database/db.h"
#include "dbbackup/ic.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace {

void WriteRestartOrStop(IcRestartState* restart, const char* id) {
  if (IcWriteRestartState(restart) != 0) {
    OUT_DIAG("Unable to write image copy restart record.~");
    pkAbort(id);
  }
}

}  // namespace

int icSetLogMode(int mode) {
  if (mode != 1 && mode != 2) return 6;
  if (IcBeginDatabaseOp(0) != 0) return 11;
  IcRestartState restart{};
  IcReadRestartState(&restart);
  if (restart.logMode == mode) {
    IcEndDatabaseOp();
    return 0;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Unable to begin txn.~");
    IcEndDatabaseOp();
    return 6;
  }
  if (dbParticipate(t) != 0) {
    OUT_DIAG("Unable to participate in txn.~");
    tmAbort(t);
    IcEndDatabaseOp();
    return 6;
  }
  dbRegisterBackupTxn(t);
  Lsn none{};
  if (mode == 1) {
    restart.backupPhase = 1;
    WriteRestartOrStop(&restart, "ICLOG007");
    if (IcUpdateDumpTailLsn(t, none) != 0 || IcUpdateVolHistLsn(t, none) != 0) {
      restart.backupPhase = 0;
      WriteRestartOrStop(&restart, "ICLOG008");
      tmAbort(t);
      IcEndDatabaseOp();
      return 2;
    }
  } else if (IcSetFullBackupReq(t) != 0) {
    tmAbort(t);
    OUT_DIAG("Unable to set Full Backup Required.~");
    IcEndDatabaseOp();
    return 2;
  }
  int rc = tmEnd(t);
  if (rc != 0) {
    if (rc == TM_ABORTED)
      OUT_DIAG("Unable to commit txn.~");
    else
      outMsgf(107, __FILE__, __LINE__, "log mode");
    if (restart.backupPhase == 1) {
      restart.backupPhase = 0;
      WriteRestartOrStop(&restart, "ICLOG009");
    }
    IcEndDatabaseOp();
    return 6;
  }
  restart.dumpTailLsn = none;
  restart.volHistLsn = none;
  restart.logMode = mode;
  restart.backupPhase = 0;
  WriteRestartOrStop(&restart, "ICLOG010");
  IcEndDatabaseOp();
  if (mode == 1)
    dbForceWaitCkpt();
  else
    icSignalTriggerAgent();
  return 0;
}
