// Internals of the engine's part of image copy (ic_anchor.cpp, ic_bits.cpp):
// the backup anchor ICV as far as this build has it, and the layout of page
// 1 (the image copy header page) and of restart record 7. See
// database/README.md ("Changed-page bits").
#pragma once

#include <cstdint>

#include "database/log.h"
#include "kernel/pk.h"

constexpr int IC_RESTART_SLOT = 7;
constexpr int IC_RESTART_RECORD_LENGTH = 80;
constexpr int IC_RESTART_RECORD_VERSION = 1;
constexpr int IC_HDR_PAGE = 1;
constexpr int IC_HDR_PAGE_VERSION = 2;

// Restart record 7 fields (byte offsets).
constexpr int IC_RESTART_BACKUP_PHASE = 28;
constexpr int IC_RESTART_VOL_HIST_LSN = 32;
constexpr int IC_RESTART_DUMP_TAIL_LSN = 40;

// Header page fields (byte offsets in page 1).
constexpr int IC_HDR_VERSION = 40;
constexpr int IC_HDR_FULL_BACKUP_REQ = 42;
constexpr int IC_HDR_ICBU_LSN = 44;
constexpr int IC_HDR_DUMP_TAIL_LSN = 52;
constexpr int IC_HDR_VOL_HIST_LSN = 60;
constexpr int IC_HDR_BACKUP_ID = 68;
constexpr int IC_HDR_LAST_BACKUP_DATE = 76;
constexpr int IC_HDR_SNAPSHOT_ID = 80;
// The images of an action-7 record cover page bytes 40 to 119.
constexpr int IC_HDR_IMAGE_BASE = 40;
constexpr int IC_HDR_IMAGE_SIZE = 80;
constexpr int IC_HDR_RECORD_SIZE = 216;
constexpr int IC_HDR_RECORD_CODE = 48;
constexpr int IC_HDR_RECORD_BEFORE = 56;
constexpr int IC_HDR_RECORD_AFTER = 136;

// The changed-page map of a space map page: 128 bytes from byte 200.
constexpr int IC_CHANGED_MAP_OFFSET = 200;
constexpr int IC_MAP_BYTES = 128;
constexpr int IC_SETBIT_RECORD_SIZE = 56;
constexpr int IC_SETRANGE_RECORD_SIZE = 440;

struct IcVars {
  Lsn IcbuLsn;           // pages below it are marked when first changed
  int32_t changedPages;  // pages marked since the last backup
  int32_t logMode;       // of restart record 7: 1 NORMAL, 2 ROLLFORWARD
  int32_t backupRunning; // set by the backup while it runs
  int32_t backupType;    // 1 full, 2 incremental, 3 snapshot
  int32_t completing;    // the running backup has committed
  Lsn backupTailLsn;     // the oldest Lsn the running backup reads
  Lsn restartDumpTail;   // restart record 7's roll-forward dump tail
};

// The anchor hung off DBV, or null (storage agent, before start-up).
IcVars* IcAnchor();
void IcIncrChangedPages(int32_t count);
// Subtracts, stopping at 0.
void IcDecrChangedPages(int32_t count);
