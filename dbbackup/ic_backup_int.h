// Folder-internal: the control record of one running database backup.
#pragma once

#include <cstdint>
#include <functional>

#include "dbbackup/ic.h"
#include "dbbackup/ic_copy.h"
#include "kernel/date.h"

struct OutputStream;

namespace ic {

struct BackupCtl {
  int32_t backupType;  // 1 full, 2 incremental, 3 snapshot
  int32_t scratch;
  int32_t compress;
  int32_t doubleBuffer;
  int32_t bufferSize;
  char devClass[32];
  char issuerName[65];
  slist volumes;   // the command's volumes, or null for scratch volumes
  slist volsUsed;  // the volumes written
  opVolList volList;
  PackedDate date;
  OutputStream* outputStream;
  int32_t processNumber;
  Iocb* iocb;
  tmTxnDesc* transaction;
  int32_t txnOpen;
  volatile int32_t cancel;
  int32_t series;
  int32_t incremental;
  int32_t logMode;
  int32_t logCapacity;
  int32_t dbCapacity;
  Lsn icrfLsn;
  Lsn dumpTailLsn;
  Lsn consistencyLsn;
  Lsn volHistLsn;
  int32_t numPages;
  int32_t pagesCopied;
  uint32_t pageStart;
  uint32_t pageEnd;
  int32_t smpCount;
  Lsn* smpLsns;
  int32_t txnCount;
  Tsn* tsns;
  Lsn* undoLsns;
  int32_t redoRecords;
  int32_t undoRecords;
  // One stream per database volume: the volumes' count and the one whose
  // page range the current stream covers (from 1).
  int32_t byVol;
  int32_t dbVolumes;
  int32_t currentVolume;
};

int IcReadSpaceMapRecordOf(BackupCtl* c, int32_t group, unsigned char* changed, unsigned char* alloc);

// Calls `show` with the running backup's record (null when none runs) under
// the mutex that keeps it from being freed meanwhile.
void IcWithRunningBackup(const std::function<void(BackupCtl*)>& show);

}  // namespace ic
