// BACKUP STGPOOL, RESTORE STGPOOL and RESTORE VOLUME: the pools (and
// volumes) as positional tokens, MAXPROCESS, PREVIEW and WAIT as keywords;
// each starts its copy operation with the number of worker processes asked
// for and, with WAIT=YES, returns once the operation has ended. See
// stgadmin/README.md.
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf_copyctl.h"
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

constexpr int kMaxProcesses = 99;

struct CopyOptions {
  int32_t processes = 1;
  int32_t preview = BF_COPY_RUN;
  bool wait = false;
};

// The keywords: RC_OK, or the syntax failure after its message.
int ReadOptions(admCmdDesc* command, bool volumesOnlyAllowed, CopyOptions* o) {
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    Upper(value);
    if (Is(keyword, "MAXPROCESS", 4)) {
      if (!Digits(value, &o->processes) || o->processes < 1 || o->processes > kMaxProcesses)
        return BadParameter(command, value);
    } else if (Is(keyword, "PREVIEW", 1)) {
      if (Is(value, "YES", 1)) o->preview = BF_COPY_PREVIEW;
      else if (Is(value, "NO", 1)) o->preview = BF_COPY_RUN;
      else if (volumesOnlyAllowed && Is(value, "VOLUMESONLY", 1)) o->preview = BF_COPY_PREVIEW_VOLUMES;
      else return BadParameter(command, value);
    } else if (Is(keyword, "WAIT", 1)) {
      if (Is(value, "YES", 1)) o->wait = true;
      else if (Is(value, "NO", 1)) o->wait = false;
      else return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  return RC_OK;
}

struct PoolInfo {
  std::string name;
  int32_t id = 0;
  int32_t strategy = 0;
};

// A pool by name in `txn`: RC_OK, or the failure after its message.
int LookUpPool(admCmdDesc* command, tmTxnDesc* txn, const char* token, PoolInfo* p) {
  p->name = Upper(std::string(token));
  if (!ValidName(p->name.c_str())) {
    Say(command, 2340, p->name.c_str());
    return RC_SYNTAX;
  }
  int rc = ssGetPoolInfo(txn, p->name.c_str(), &p->id, &p->strategy, nullptr);
  if (rc == 0) return RC_OK;
  if (rc == SS_POOL_NOT_FOUND || rc == 1) {
    Say(command, 2380, p->name.c_str());
    return RC_NOTFOUND;
  }
  return CommonResult(command, rc);
}

// The operation's start failure as a message and a command code.
int StartFailure(admCmdDesc* command, int rc, const std::string& first, const std::string& second) {
  switch (rc) {
    case BF_COPY_BACKUP_RUNNING:
      Say(command, 1264, first.c_str(), second.c_str());
      return RC_INUSE;
    case BF_COPY_RESTORE_RUNNING: Say(command, 1265, first.c_str()); return RC_INUSE;
    case 40: Say(command, 2380, second.c_str()); return RC_NOTFOUND;
    case 82: Say(command, 2033); return RC_NOLOCK;
    case 83: Say(command, 2026); return RC_NOMEMORY;
    case 84: Say(command, 2025); return RC_NOTHREAD;
    default: outTextf(command->outputStream, 1269, command->commandName, rc); return RC_ERROR;
  }
}

// Starts the worker processes through `perProcess`, then, with WAIT=YES,
// waits for the operation's end.
template <typename PerProcess>
int RunProcesses(admCmdDesc* command, bfCopyCtl* c, const CopyOptions& o, bfCopyWait* wait, PerProcess perProcess) {
  int started = 0;
  for (int32_t i = 0; i < o.processes; ++i) {
    int32_t number = 0;
    int rc = perProcess(c, &number);
    if (rc == 0) {
      ++started;
      if (number != 0 && std::strcmp(command->adminName, "SERVER_CONSOLE") != 0)
        outTextf(command->outputStream, 2110, command->commandName, static_cast<int>(number));
      continue;
    }
    // The processes not started are given up; the control is the
    // operation's until the last of them is.
    if (i + 1 < o.processes) bfNotifyLastCopyProc(c);
    break;
  }
  if (started == 0) Say(command, 1266);
  if (wait == nullptr) return RC_OK;
  int failed = bfWaitCopyDone(wait);
  bfDestroyCopyWait(wait);
  if (failed != 0) {
    Say(command, 1270);
    return RC_ERROR;
  }
  return RC_OK;
}

}  // namespace

int AdmBackupStgPool(admCmdDesc* command) {
  if (int rc = Positionals(command, 4, 4); rc != RC_OK) return rc;
  CopyOptions o;
  int rc = ReadOptions(command, true, &o);
  if (rc != RC_OK) return rc;
  std::string target = Upper(std::string(command->tokens[3]));
  if ((rc = Authority(command, AuthStorage(command, target.c_str()))) != RC_OK) return rc;
  PoolInfo source, copy;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    Say(command, 2001);
    return RC_NOMEMORY;
  }
  rc = LookUpPool(command, txn, command->tokens[2], &source);
  if (rc == RC_OK) rc = LookUpPool(command, txn, command->tokens[3], &copy);
  tmAbort(txn);
  if (rc != RC_OK) return rc;
  if (source.id < 0) {
    Say(command, 2387, source.name.c_str());
    return RC_SYNTAX;
  }
  if (copy.id > 0) {
    Say(command, 1263, copy.name.c_str());
    return RC_SYNTAX;
  }
  bfCopyWait wait;
  if (o.wait) bfInitCopyWait(&wait);
  bfCopyCtl* c = nullptr;
  rc = bfBeginStgPoolBackup(source.strategy, source.id, copy.id, source.name.c_str(), copy.name.c_str(), o.preview,
                            o.processes, command->commandName, o.wait ? command->outputStream : nullptr,
                            command->scheduleName, &c, o.wait ? &wait : nullptr);
  if (rc != 0) {
    if (o.wait) bfDestroyCopyWait(&wait);
    if (rc == BF_COPY_NOTHING) {
      Say(command, 1266);
      return RC_OK;
    }
    return StartFailure(command, rc, source.name, copy.name);
  }
  return RunProcesses(command, c, o, o.wait ? &wait : nullptr, bfBackupStgPool);
}

namespace {

// The copy pool and the new pool of a restore (tokens from `first`): RC_OK
// with their ids (0 and the restore pool when not given).
int RestorePools(admCmdDesc* command, tmTxnDesc* txn, int first, const PoolInfo& restore, PoolInfo* copy,
                 PoolInfo* target) {
  *target = restore;
  copy->id = 0;
  int rc = RC_OK;
  if (command->positionalCount > first) {
    if ((rc = LookUpPool(command, txn, command->tokens[first], copy)) != RC_OK) return rc;
    if (copy->id > 0) {
      Say(command, 1263, copy->name.c_str());
      return RC_SYNTAX;
    }
  }
  if (command->positionalCount > first + 1) {
    if ((rc = LookUpPool(command, txn, command->tokens[first + 1], target)) != RC_OK) return rc;
    if (target->id < 0) {
      Say(command, 2387, target->name.c_str());
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

}  // namespace

int AdmRestoreStgPool(admCmdDesc* command) {
  if (int rc = Positionals(command, 3, 5); rc != RC_OK) return rc;
  CopyOptions o;
  int rc = ReadOptions(command, false, &o);
  if (rc != RC_OK) return rc;
  PoolInfo restore, copy, target;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    Say(command, 2001);
    return RC_NOMEMORY;
  }
  rc = LookUpPool(command, txn, command->tokens[2], &restore);
  if (rc == RC_OK && restore.id < 0) {
    Say(command, 2387, restore.name.c_str());
    rc = RC_SYNTAX;
  }
  if (rc == RC_OK) rc = RestorePools(command, txn, 3, restore, &copy, &target);
  tmAbort(txn);
  if (rc != RC_OK) return rc;
  if ((rc = Authority(command, AuthStorage(command, target.name.c_str()))) != RC_OK) return rc;
  bfCopyWait wait;
  if (o.wait) bfInitCopyWait(&wait);
  bfCopyCtl* c = nullptr;
  rc = bfBeginStgPoolRestore(restore.strategy, restore.id, copy.id, target.id, restore.name.c_str(),
                             copy.name.c_str(), target.name.c_str(), o.preview, o.processes, command->commandName,
                             o.wait ? command->outputStream : nullptr, &c, o.wait ? &wait : nullptr);
  if (rc != 0) {
    if (o.wait) bfDestroyCopyWait(&wait);
    return StartFailure(command, rc, restore.name, target.name);
  }
  return RunProcesses(command, c, o, o.wait ? &wait : nullptr, bfRestoreStgPool);
}

int AdmRestoreVolume(admCmdDesc* command) {
  if (int rc = Positionals(command, 3, 5); rc != RC_OK) return rc;
  CopyOptions o;
  int rc = ReadOptions(command, false, &o);
  if (rc != RC_OK) return rc;
  // The volumes: one name, or several separated by commas.
  std::vector<std::string> names;
  for (std::string list = command->tokens[2]; !list.empty();) {
    size_t comma = list.find(',');
    std::string name = list.substr(0, comma);
    if (name.empty() || name.size() > 4096) {
      Say(command, 2345, name.c_str());
      return RC_SYNTAX;
    }
    names.push_back(name);
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    Say(command, 2001);
    return RC_NOMEMORY;
  }
  PoolInfo restore, copy, target;
  std::vector<int32_t> ids;
  for (std::string& name : names) {
    std::vector<char> full(SS_QUERY_VOL_NAME_SIZE, '\0');
    if (ssResolveVolName(txn, name.c_str(), full.data()) == 0 && full[0] != '\0') name = full.data();
    int32_t id = 0;
    char pool[64] = "";
    if (ssGetVolId(txn, name.c_str(), &id) != 0 || ssGetVolPoolName(txn, name.c_str(), pool) != 0) {
      tmAbort(txn);
      Say(command, 1267, name.c_str());
      return RC_NOTFOUND;
    }
    if (restore.name.empty()) {
      rc = LookUpPool(command, txn, pool, &restore);
      if (rc != RC_OK) {
        tmAbort(txn);
        return rc;
      }
    }
    if (restore.id < 0 || restore.name != pool) {
      tmAbort(txn);
      Say(command, 1268, name.c_str());
      return RC_SYNTAX;
    }
    ids.push_back(id);
  }
  rc = RestorePools(command, txn, 3, restore, &copy, &target);
  tmAbort(txn);
  if (rc != RC_OK) return rc;
  if ((rc = Authority(command, AuthStorage(command, target.name.c_str()))) != RC_OK) return rc;
  std::vector<const char*> pointers;
  for (const std::string& n : names) pointers.push_back(n.c_str());
  bfCopyWait wait;
  if (o.wait) bfInitCopyWait(&wait);
  bfCopyCtl* c = nullptr;
  rc = bfBeginVolumeRestore(restore.strategy, restore.id, copy.id, target.id, restore.name.c_str(),
                            copy.name.c_str(), target.name.c_str(), o.preview, ids.data(), pointers.data(),
                            static_cast<int32_t>(ids.size()), o.processes, command->commandName,
                            o.wait ? command->outputStream : nullptr, &c, o.wait ? &wait : nullptr);
  if (rc != 0) {
    if (o.wait) bfDestroyCopyWait(&wait);
    return StartFailure(command, rc, restore.name, target.name);
  }
  return RunProcesses(command, c, o, o.wait ? &wait : nullptr, bfRestoreVolume);
}
