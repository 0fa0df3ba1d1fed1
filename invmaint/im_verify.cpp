// The verification of "Expiring.Objects": every row is checked against the
// object's "Object.Ids" row and its primary row; a row that is orphaned or
// corrupt goes, with what is left of its object, in a transaction of its
// own. One verification at a time, never beside an expiration run.
#include <atomic>
#include <string_view>
#include <cstdio>
#include <cstring>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "invmaint/im_maint.h"
#include "invmaint/im_exp_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

constexpr const char* kName = "VERIFYEXPTABLE";
constexpr int32_t kBackupSetFs = 0x3FFFFFFF;

std::atomic<int> gVerifying{0};

struct VerifyBlock {
  OutputStream* out;
  char name[65];
};

struct Counts {
  int checked;
  int missingOi, missingAr, missingBk, badCopy;
  int delEx, tryEx, delOi, tryOi, delAr, tryAr, delBk, tryBk, delBf, tryBf;
};

unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

void Found(OutputStream* out, const char* name, const Counts& c, bool trace) {
  if (trace) {
    TRACE(TR_IMEXP,
          "checked %d entries in Expiring.Objects, found:\n     %d missing oiRow,\n     %d missing arRow,\n     %d "
          "missing bkRow,\n     %d bad copyType\n",
          c.checked, c.missingOi, c.missingAr, c.missingBk, c.badCopy);
    TRACE(TR_IMEXP,
          "deleted:\n     %d exRow (of %d attempts),\n     %d oiRow (of %d attempts),\n     %d arRow (of %d "
          "attempts),\n     %d bkRow (of %d attempts),\n     %d bitfiles (of %d attempts)\n",
          c.delEx, c.tryEx, c.delOi, c.tryOi, c.delAr, c.tryAr, c.delBk, c.tryBk, c.delBf, c.tryBf);
    return;
  }
  outPrintf(out, "%s found:\n", name);
  outPrintf(out, "     %d missing oiRow,\n     %d missing arRow,\n     %d missing bkRow,\n     %d bad copyType\n",
            c.missingOi, c.missingAr, c.missingBk, c.badCopy);
  outPrintf(out, "%s deleted:\n", name);
  outPrintf(out,
            "     %d exRow (of %d attempts),\n     %d oiRow (of %d attempts),\n     %d arRow (of %d attempts),\n     "
            "%d bkRow (of %d attempts),\n     %d bitfiles (of %d attempts)\n",
            c.delEx, c.tryEx, c.delOi, c.tryOi, c.delAr, c.tryAr, c.delBk, c.tryBk, c.delBf, c.tryBf);
}

std::string_view View(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return {static_cast<const char*>(c.pointer), c.value};
}

// A row deletion: 0 (also when the row is gone), 15, 19.
int DeleteRow(TableHandle* h, ColumnVector* key, const char* table) {
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, key, scratch, sizeof scratch);
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return IM_LOG_FULL;
  }
  outMsgf(104, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

// The check and repair of one row in `t`: 0, or the code that leaves it.
// What is to be counted after the commit goes to `done`.
int CheckRow(tmTxnDesc* t, const VerifyBlock* b, const ColumnVector* ex, Counts* c, Counts* done) {
  const char* name = b->name;
  OutputStream* out = b->out;
  int32_t node = tbIntColumn(ex[0], 0), fs = tbIntColumn(ex[1], 0);
  int copyType = tbIntColumn(ex[2], 0);
  uint64_t objId = GetInt64(ex[6]);
  char nodeName[65] = {}, fsName[IM_FS_NAME_MAX + 1] = {};
  int rc = admNodeNameForId(t, node, nodeName);
  if (rc != 0) {
    TRACE(TR_IMEXP, "admNodeNameForId failed, nodeId=%u, rc=%d\n", static_cast<unsigned>(node), rc);
    nodeName[0] = '\0';
  }
  if (fs != kBackupSetFs && (rc = imGetFsName(t, node, fs, fsName)) != 0)
    TRACE(TR_IMEXP, "imGetFsName failed, nodeId=%u, fsId=%u, rc=%d\n", static_cast<unsigned>(node),
          static_cast<unsigned>(fs), rc);
  TableHandle* ids = nullptr;
  if ((rc = tbOpen(t, kObjectIds, &ids)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  ColumnVector oi[12] = {};
  unsigned char oiBuffer[TB_ROW_BUFFER_SIZE];
  Int64(oi[0], objId);
  rc = tbFetch(ids, oi, oiBuffer, sizeof oiBuffer);
  bool haveOi = rc == 0, bad = false, keepData = false, havePrimary = false;
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  int32_t lockNode = node, lockFs = fs;
  if (!haveOi) {
    ++c->missingOi;
    bad = true;
  } else {
    int oiCopy = tbIntColumn(oi[1], 0);
    if (tbIntColumn(oi[4], 0) == 1 || GetInt64(oi[8]) == 0) keepData = true;
    if (oiCopy != copyType) {
      std::string_view hl = View(oi[5]), ll = View(oi[6]);
      outPrintf(out, "%s:  !!!! copyType in exRow (%u) != oiRow (%u): objId=%u:%u (%.*s %.*s), nodeName=%s, fsName=%s !!!!\n",
                name, static_cast<unsigned>(copyType), static_cast<unsigned>(oiCopy), Hi(objId), Lo(objId),
                static_cast<int>(hl.size()), hl.data(), static_cast<int>(ll.size()), ll.data(), nodeName, fsName);
      ++c->badCopy;
      bad = true;
      // The object's own row says what it is: its primary row is looked
      // for (and removed) where that copy type keeps it, so that no primary
      // row stays behind without its object id row.
      copyType = oiCopy;
    }
    lockNode = tbIntColumn(oi[2], 0);
    lockFs = tbIntColumn(oi[3], 0);
  }
  int indexed = 0;
  int locked = (copyType == 2 || copyType == 5) ? imx::LockFilespace(t, lockNode, lockFs, copyType, &indexed)
                                                : (ImLockFileSpace(t, lockNode, lockFs, xLock) == 0 ? 0 : 17);
  if (locked != 0) {
    outPrintf(out, "%s:  ==== could not lock nodeName=%s fsName=%s:  skipping object, may need re-run ====\n", name,
              nodeName, fsName);
    return 0;
  }
  bool backup = copyType == 1;
  const char* primaryName = backup ? "bkRow" : "arRow";
  const char* table = backup ? kBackupObjects : kArchiveObjects;
  TableHandle* primary = nullptr;
  ColumnVector row[kBackupCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  bool activeOnly = false;
  if (copyType < 1 || copyType > 5) {
    outPrintf(out, "%s:  !!!! invalid copytype (%u) for objId=%u:%u !!!!\n", name, static_cast<unsigned>(copyType),
              Hi(objId), Lo(objId));
    ++c->badCopy;
    bad = true;
    copyType = 0;
  } else if (copyType == 3 || copyType == 4) {
    TRACE(TR_IMEXP, "==== unexpected copytype (%u) ====\n", static_cast<unsigned>(copyType));
  } else {
    if ((rc = tbOpen(t, table, &primary)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, table);
      return IM_INTERNAL;
    }
    int& missing = backup ? c->missingBk : c->missingAr;
    if (haveOi) {
      int k = 0;
      row[k++] = oi[2];
      row[k++] = oi[3];
      if (backup) Int8(row[k++], 2);
      Int8(row[k++], static_cast<uint8_t>(tbIntColumn(oi[4], 0)));
      row[k++] = oi[5];
      row[k++] = oi[6];
      row[k++] = oi[7];
      Int64(row[k++], objId);
      rc = tbFetch(primary, row, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND && backup) {
        // An active version keeps everything but the stray expiration row.
        Int8(row[2], 1);
        if (tbFetch(primary, row, buffer, sizeof buffer) == 0) activeOnly = true;
        Int8(row[2], 2);
      }
      if (rc == 0) {
        havePrimary = true;
      } else if (rc == TB_NOT_FOUND) {
        if (!activeOnly) {
          std::string_view hl = View(oi[5]), ll = View(oi[6]);
          outPrintf(out, "%s:  !!!! missing %s:  objId=%u:%u (%.*s%.*s), nodeName=%s, fsName=%s !!!!\n", name,
                    primaryName, Hi(objId), Lo(objId), static_cast<int>(hl.size()), hl.data(),
                    static_cast<int>(ll.size()), ll.data(), nodeName, fsName);
          ++missing;
        }
        bad = true;
      } else {
        outMsgf(106, __FILE__, __LINE__, rc, table);
        return IM_INTERNAL;
      }
    } else {
      ColumnVector bound[2] = {};
      Int32(bound[0], node);
      Int32(bound[1], fs);
      if (tbSearchBounds(primary, bound, 2, 0, bound, 2, 0) != 0) {
        outMsgf(105, __FILE__, __LINE__, table);
        return IM_INTERNAL;
      }
      int idColumn = backup ? 7 : 6;
      while ((rc = tbFetchNext(primary, row, buffer, sizeof buffer)) == 0) {
        if (GetInt64(row[idColumn]) == objId) {
          havePrimary = true;
          break;
        }
      }
      if (havePrimary) {
        if (KeepKeyTexts(row, backup ? 8 : 7, backup ? kBackupCols : kArchiveCols, buffer, sizeof buffer, table) != 0)
          return IM_INTERNAL;
        std::string_view hl = View(row[backup ? 4 : 3]), ll = View(row[backup ? 5 : 4]);
        outPrintf(out, "%s:  !!!! missing oiRow:  copyType=%d, objId=%u:%u (%.*s%.*s), nodeName=%s, fsName=%s !!!!\n",
                  name, copyType, Hi(objId), Lo(objId), static_cast<int>(hl.size()), hl.data(),
                  static_cast<int>(ll.size()), ll.data(), nodeName, fsName);
        if (tbIntColumn(row[backup ? 3 : 2], 0) == 1) keepData = true;
      } else {
        ++missing;
        outPrintf(out, "%s:  !!!! missing oiRow and %s:  objId=%u:%u, nodeName=%s, fsName=%s !!!!\n", name,
                  primaryName, Hi(objId), Lo(objId), nodeName, fsName);
      }
    }
  }
  if (!bad) return 0;
  if (havePrimary) {
    outPrintf(out, "%s:  **** deleting %s, objId=%u:%u ****\n", name, primaryName, Hi(objId), Lo(objId));
    ++(backup ? c->tryBk : c->tryAr);
    if ((rc = DeleteRow(primary, row, table)) != 0) return rc;
    ++(backup ? done->delBk : done->delAr);
  }
  TableHandle* expiring = nullptr;
  if ((rc = tbOpen(t, kExpiringObjects, &expiring)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kExpiringObjects);
    return IM_INTERNAL;
  }
  outPrintf(out, "%s:  **** deleting exRow, objId=%u:%u ****\n", name, Hi(objId), Lo(objId));
  ++c->tryEx;
  ColumnVector exKey[8];
  std::memcpy(exKey, ex, sizeof exKey);
  if ((rc = DeleteRow(expiring, exKey, kExpiringObjects)) != 0) return rc;
  ++done->delEx;
  // The rows and data of a live active version stay.
  if (activeOnly) return 0;
  if (haveOi) {
    outPrintf(out, "%s:  **** deleting oiRow, objId=%u:%u ****\n", name, Hi(objId), Lo(objId));
    ++c->tryOi;
    ColumnVector key[12] = {};
    Int64(key[0], objId);
    if ((rc = DeleteRow(ids, key, kObjectIds)) != 0) return rc;
    ++done->delOi;
  }
  if (!keepData) {
    outPrintf(out, "%s:  **** deleting bitfile, objId=%u:%u ****\n", name, Hi(objId), Lo(objId));
    ++c->tryBf;
    rc = bfDestroy(t, objId, 1);
    switch (rc) {
      case 0: ++done->delBf; break;
      case BF_NOT_FOUND: break;
      case BF_LOCK_REFUSED: return IM_LOCK_REFUSED;
      case BF_NO_MEMORY: outMsgf(2026, name); return IM_NO_MEMORY;
      case BF_LOG_FULL: outMsgf(130); return IM_LOG_FULL;
      case BF_DB_FULL: outMsgf(131); return IM_DB_FULL;
      default: TRACE(TR_IMEXP, "==== unexpected rc from bf:  rc=%d ====\n", rc); return IM_INTERNAL;
    }
  }
  return 0;
}

void Add(Counts* to, const Counts& from) {
  to->delEx += from.delEx;
  to->delOi += from.delOi;
  to->delAr += from.delAr;
  to->delBk += from.delBk;
  to->delBf += from.delBf;
}

int ImVerifyExpTabThread(void* argument) {
  auto* b = static_cast<VerifyBlock*>(argument);
  TRACE(TR_IMEXP, "imVerifyExpTabThread starting.\n");
  PackedDate now{};
  LocalDate(&now);
  outPrintf(b->out, "%s started at %.2u:%.2u:%.2u %.2u/%.2u/%.4u\n", b->name, now.hour, now.min, now.sec,
            now.mon, now.day, now.year + 1900u);
  Counts c{};
  int result = 0;
  tmTxnDesc* read = nullptr;
  TableHandle* h = nullptr;
  ColumnVector ex[8];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = 0;
  if (tmBeginNamed(__FILE__, __LINE__, &read) != 0) {
    outMsgf(2026, "ImVerifyExpTabThread txn");
    result = IM_NO_MEMORY;
    read = nullptr;
  } else if ((rc = tbOpen(read, kExpiringObjects, &h)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kExpiringObjects);
    result = IM_INTERNAL;
  } else if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kExpiringObjects);
    result = IM_INTERNAL;
  } else if ((rc = tbFetchNext(h, ex, buffer, sizeof buffer)) != 0) {
    if (rc == TB_NOT_FOUND) {
      TRACE(TR_IMEXP, "Expiring.Objects is empty.\n");
    } else {
      TRACE(TR_IMEXP, "initial tbFetchNext failed, rc=%d\n", rc);
      result = IM_INTERNAL;
    }
  } else {
    for (;;) {
      ++c.checked;
      if (c.checked % 65536 == 0) Found(nullptr, b->name, c, true);
      tmTxnDesc* del = nullptr;
      if (tmBeginNamed(__FILE__, __LINE__, &del) != 0) {
        outMsgf(2026, "ImVerifyExpTabThread delTxn");
        result = IM_NO_MEMORY;
        break;
      }
      // The row's key texts stay valid while the row is repaired.
      KeepKeyTexts(ex, 7, 8, buffer, sizeof buffer, kExpiringObjects);
      Counts done{};
      rc = CheckRow(del, b, ex, &c, &done);
      if (rc == 0) {
        char tid[TM_TSN_TEXT_SIZE] = {};
        tmPrtTid(del, tid);
        int end = tmEnd(del);
        if (end == TM_ABORTED) {
          outMsgf(2183, tid);
          result = IM_TXN_ABORTED;
          break;
        }
        if (end != 0) {
          outMsgf(107, __FILE__, __LINE__, tid);
          result = IM_INTERNAL;
          break;
        }
        Add(&c, done);
      } else {
        const char* why = rc == IM_NO_MEMORY  ? " due to lack of memory"
                          : rc == IM_LOG_FULL ? " due to lack of log space"
                          : rc == IM_DB_FULL  ? " due to lack of db space"
                          : rc == IM_LOCK_REFUSED ? " due to lock issue"
                                                  : nullptr;
        if (why != nullptr) TRACE(TR_IMEXP, "Orphaned/Corrupt expiring object cant be deleted%s\n", why);
        else TRACE(TR_IMEXP, "Orphaned/Corrupt expiring object cant be deleted, rc=%i\n", rc);
        tmAbort(del);
      }
      rc = tbFetchNext(h, ex, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        result = IM_INTERNAL;
        break;
      }
    }
  }
  if (read != nullptr) tmAbort(read);
  imx::ClearRunning();
  LocalDate(&now);
  outPrintf(b->out, "%s completed at %.2u:%.2u:%.2u %.2u/%.2u/%.4u after checking %d entries\n", b->name, now.hour,
            now.min, now.sec, now.mon, now.day, now.year + 1900u, c.checked);
  Found(b->out, b->name, c, false);
  PK_FREE(b);
  TRACE(TR_IMEXP, "imVerifyExpTabThread exiting, rc=%d\n", result);
  gVerifying.fetch_sub(1);
  return result;
}

}  // namespace

int imVerifyExpirationTable(admCmdDesc* cmd) {
  TRACE(TR_IMEXP, "imVerifyExpirationTable starting.\n");
  int result = RC_OK;
  if (cmd->positionalCount > 2) {
    outMsgf(2023, kName, cmd->tokens[2]);
    result = RC_SYNTAX;
  } else if (int auth = admAuthSystem(cmd); auth != 0) {
    if (auth == 15) outMsgf(2035, kName, cmd->adminName);
    outMsgf(2032, kName);
    result = RC_ERROR;
  } else {
    auto* b = static_cast<VerifyBlock*>(PK_ALLOC(sizeof(VerifyBlock)));
    if (b == nullptr) {
      outMsgf(2026, kName);
      result = RC_NOMEMORY;
    } else {
      b->out = nullptr;
      std::snprintf(b->name, sizeof b->name, "%s", kName);
      // The running mark is set before the thread starts; the thread
      // clears it on every way out.
      if (!imx::MarkRunning(nullptr)) {
        outMsgf(4298);
        PK_FREE(b);
        result = RC_ERROR;
      } else {
        gVerifying.fetch_add(1);
        int thread = 0;
        if (pkBeginNamedThread(ImVerifyExpTabThread, b, nullptr, &thread, "ImVerifyExpTabThread") != 0) {
          gVerifying.fetch_sub(1);
          imx::ClearRunning();
          PK_FREE(b);
          outMsgf(2025, kName);
          result = RC_NOTHREAD;
        } else {
          pkDetachThread(thread);
        }
      }
    }
  }
  TRACE(TR_IMEXP, "imVerifyExpirationTable exiting, rc=%d.\n", result);
  return result;
}

int imWaitVerifyExpTable(int64_t ms) {
  int64_t until = pkMonotonicMs() + ms;
  while (gVerifying.load() != 0) {
    if (pkMonotonicMs() >= until) return 0;
    pkDelayThread(10);
  }
  return 1;
}
