// PREPARE: the command and the background process that writes the local
// recovery plan file, stanza by stanza, inside short transactions.
//
// The plan file holds what rebuilds the server (and the scripts that run as
// root at the recovery site), so it is created with mode 0600, never
// through a link and never over an existing file, and it is written under
// a temporary name in its directory. Only a complete, synced plan takes
// its name, by a link that fails rather than replace a file of that name;
// a failed or killed PREPARE leaves no file under a plan's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "recovery/rvx_int.h"
#include "recovery/rvx_plan_int.h"

namespace {

constexpr const char* kTempSuffix = ".tmp";

// The ten work buffers.
struct PrBuffers {
  // The plan record points into these buffers, so they have to outlive the last stanza. A null
  // pointer means not allocated.
  char* fqPlanPrefix;
  char* fqInstrPrefix;
  char* optFile;
  char* volHist;
  char* devConf;
  char* platform[3];
  char* pgmDir;
  char* pgmName;
};

// Sets each pointer to null after freeing it. That makes a second call harmless, which happens
// when AllocPrBuffers fails: it frees what it got, and EarlyFailure calls this again.
void FreePrBuffers(PrBuffers* b) {
  for (char** slot : {&b->fqPlanPrefix, &b->fqInstrPrefix, &b->optFile, &b->volHist, &b->devConf, &b->platform[0],
                      &b->platform[1], &b->platform[2], &b->pgmDir, &b->pgmName}) {
    if (*slot != nullptr) PK_FREE(*slot);
    *slot = nullptr;
  }
}

int AllocPrBuffers(PrBuffers* b) {
  *b = PrBuffers{};
  struct Slot {
    char** at;
    int size;
  } slots[] = {{&b->fqPlanPrefix, RVXPR_NAME_SIZE}, {&b->fqInstrPrefix, RVXPR_NAME_SIZE},
               {&b->optFile, RVXPR_OPT_NAME_SIZE},  {&b->volHist, RVXPR_NAME_SIZE},
               {&b->devConf, RVXPR_NAME_SIZE},      {&b->platform[0], RVXPR_OPT_NAME_SIZE},
               {&b->platform[1], RVXPR_OPT_NAME_SIZE}, {&b->platform[2], RVXPR_OPT_NAME_SIZE},
               {&b->pgmDir, RVXPR_DIR_SIZE},        {&b->pgmName, RVXPR_NAME_SIZE}};
  for (const Slot& s : slots) {
    *s.at = static_cast<char*>(PK_ALLOC(s.size));
    // The message names the size that could not be had. The slots after this one are still null,
    // so freeing the whole set is correct at any point of the loop.
    if (*s.at == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "rvxPr buffer", s.size);
      FreePrBuffers(b);
      return RVXPR_NO_MEMORY;
    }
    // Zeroing makes each buffer an empty string until a later step fills it.
    std::memset(*s.at, 0, s.size);
  }
  return 0;
}

// A transaction slot of the process.
struct TxnSlot {
  tmTxnDesc* txn = nullptr;
  bool open = false;
  int Begin() {
    // Begin on an open slot and End on a closed one do nothing, so cleanup can end both slots
    // without knowing which are in use.
    if (open) return 0;
    if (tmBegin(&txn) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      // Any failure to begin is returned as a memory shortage, and that is how Report words it.
      return RVXPR_NO_MEMORY;
    }
    open = true;
    return 0;
  }
  void End() {
    if (open) tmEnd(txn);
    open = false;
    txn = nullptr;
  }
};

struct PlanFileHandle {
  char name[RVXPR_NAME_SIZE] = "";      // the plan's name
  // The 8 extra bytes leave room for the 4 characters of the suffix after a plan name of full
  // length, so the temporary name is not cut short.
  char tempName[RVXPR_NAME_SIZE + 8] = "";  // the name it is written under
  // True while a file of this process stands under tempName. ProcessError removes the file only
  // then, so it does not touch a file that another run or user owns.
  bool created = false;
};

// Everything the process holds while it writes one plan.
struct Process {
  // Owned by the process: Finish frees it and sets this to null.
  rvxPrParms* p;
  PrBuffers buffers{};
  PlanFileHandle handle;
  RvxPrPlan plan{};
  // machTxn stays open from the machine query until the plan is committed, because the machine
  // stanzas near the end still read through it. queryTxn is begun and ended around each group of
  // queries.
  TxnSlot machTxn, queryTxn;
  machEntry* machines = nullptr;
  recMediaEntry* media = nullptr;
  stgPoolList copy{};
  stgPoolList primary{};
  nameEntry* devClasses = nullptr;
  dbLogVolList db{}, log{};

  // Called from ProcessError at whatever step failed. Run may have freed some of these lists by
  // then, so each free routine must leave its anchor fit for another call.
  void FreeLists() {
    RvxPrFreeStgPoolList(&copy);
    RvxPrFreeDevClassList(&devClasses);
    RvxPrFreeDbLogVolList(&db);
    RvxPrFreeDbLogVolList(&log);
    RvxPrFreeStgPoolList(&primary);
    RvxPrFreeRecMediaList(&media);
    RvxPrFreeMachList(&machines);
    CloseServRecInstrFiles(&plan);
  }
};

// Turns a return code into the closing message for the user. A null stream, as in a run without
// WAIT, is passed on as it is.
void Report(rvxPrParms* p, int code, const char* fileName) {
  switch (code) {
    // These codes add no message here. RVXPR_EXISTS, for example, has already been reported as
    // 6952 at the place that found the file.
    case 0:
    case RVXPR_FS_FAILED:
    case RVXPR_NOT_FOUND:
    case RVXPR_NAME_TOO_LONG:
    case RVXPR_NOT_QUALIFIED:
    case RVXPR_EXISTS: break;
    case RVXPR_BAD_LIST:
    case RVXPR_INTERNAL:
    case RVXPR_ERROR: outRptf(p->stream, 2032, p->commandName); break;
    case RVXPR_LOCKED: outRptf(p->stream, 2033, p->commandName); break;
    case RVXPR_NO_MEMORY: outRptf(p->stream, 2026, p->commandName); break;
    case RVXPR_OPEN_FAILED: outRptf(p->stream, 6954, p->commandName, fileName); break;
    case RVXPR_WRITE_FAILED: outRptf(p->stream, 6953, p->commandName); break;
    case RVXPR_CANCELLED: outRptf(p->stream, 619, p->commandName); break;
    default: OUT_DIAG("PREPARE: Unknown error code.~"); break;
  }
}

// Ends the process and frees the record: the thread's result.
int Finish(Process* x, int code) {
  x->machTxn.End();
  x->queryTxn.End();
  rvxPrResetPrepareRunning();
  procEndProcess(x->p->processNumber, code == 0 ? 1 : 0);
  rvxPrFreeRecord(x->p);
  x->p = nullptr;
  return code;
}

// Reports a failure, removes what was written, ends the process.
int ProcessError(Process* x, int code) {
  rvxPrParms* p = x->p;
  Report(p, code, x->handle.name);
  // The stream is closed before the file is removed. It can already be null, when AppendByName or
  // CommitPlanFile has closed it.
  if (x->plan.file != nullptr) std::fclose(x->plan.file);
  x->plan.file = nullptr;
  bool report6951 = true;
  // A file that is already gone counts as removed. If the removal fails for another reason,
  // message 6971 names the file left behind and takes the place of 6951.
  if (x->handle.created && unlink(x->handle.tempName) != 0 && errno != ENOENT) {
    outRptf(p->stream, 6971, p->commandName, x->handle.tempName);
    report6951 = false;
  }
  if (report6951) outRptf(p->stream, 6951, p->commandName, x->handle.name);
  x->FreeLists();
  FreePrBuffers(&x->buffers);
  return Finish(x, code);
}

// A failure before the plan file exists (steps 1 to 3).
int EarlyFailure(Process* x, int code) {
  outRptf(x->p->stream, 6950, x->p->commandName);
  FreePrBuffers(&x->buffers);
  return Finish(x, code);
}

int CreatePlanFile(Process* x) {
  PlanFileHandle& h = x->handle;
  std::snprintf(h.tempName, sizeof h.tempName, "%s%s", h.name, kTempSuffix);
  // Only one PREPARE runs at a time, so a file under the temporary name is
  // what a killed one left behind: it goes (unlink never follows a link).
  if (unlink(h.tempName) == 0) TRACE(TR_RVXPRST, "Removed the remains of an earlier plan: '%s'.\n", h.tempName);
  // O_EXCL makes the call fail if anything has taken the name since the unlink above, a symbolic
  // link included. Mode 0600 applies from the moment the file exists, so there is no interval with
  // wider access.
  const int fd = open(h.tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      outRptf(x->p->stream, 6952, x->p->commandName, h.tempName);
      return RVXPR_EXISTS;
    }
    return RVXPR_OPEN_FAILED;
  }
  x->plan.file = fdopen(fd, "w");
  if (x->plan.file == nullptr) {
    // No stream owns the descriptor yet, so it is closed by hand. The file is removed here too,
    // because created is still false and ProcessError would leave it alone.
    close(fd);
    unlink(h.tempName);
    return RVXPR_OPEN_FAILED;
  }
  h.created = true;
  // Two names from here on: fileName is where the file stands now and is used by AppendByName,
  // while planName is what the recovery commands inside the plan refer to.
  std::snprintf(x->plan.fileName, sizeof x->plan.fileName, "%s", h.tempName);
  x->plan.planName = h.name;
  return 0;
}

// The complete plan takes its name: synced, then linked (never over a file
// of that name), the temporary name removed and the directory synced.
int CommitPlanFile(Process* x) {
  // Expects an open plan stream. On each failure return created is still true, so ProcessError
  // removes the temporary file.
  PlanFileHandle& h = x->handle;
  FILE* f = x->plan.file;
  // Cleared first, because the stream is closed below whatever happens and ProcessError must not
  // close it again.
  x->plan.file = nullptr;
  // fflush hands the buffered bytes to the system and fsync has them put on disk. The order
  // matters, as fsync knows nothing of data still in the stream's buffer.
  const bool written = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return RVXPR_WRITE_FAILED;
  // Unlike rename, link fails with EEXIST if the name is taken, so a plan that appeared since step
  // 4 is kept. For a moment both names stand for the same file.
  if (link(h.tempName, h.name) != 0) {
    if (errno == EEXIST) {
      outRptf(x->p->stream, 6952, x->p->commandName, h.name);
      return RVXPR_EXISTS;
    }
    OUT_DIAG("Error naming the plan file %s, errno = %d.~", h.name, errno);
    return RVXPR_FS_FAILED;
  }
  unlink(h.tempName);
  h.created = false;
  std::string dir = h.name;
  // "/a/b/plan" gives "/a/b/". With no slash rfind returns npos, adding 1 wraps to 0, and the
  // empty result selects the current directory below.
  dir = dir.substr(0, dir.rfind('/') + 1);
  const int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Puts the directory entry on disk as well. The plan already has its name, so the result does
    // not change the return value.
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// Writes the stanzas in the order of their numbers, and several steps use what earlier ones left
// in the plan record. Each error return goes through EarlyFailure or ProcessError, which end in
// Finish, so p must not be used after either call.
int Run(Process* x) {
  rvxPrParms* p = x->p;
  // 1. Work buffers.
  if (AllocPrBuffers(&x->buffers) != 0) {
    outRptf(p->stream, 2026, p->commandName);
    return EarlyFailure(x, RVXPR_NO_MEMORY);
  }
  PrBuffers& b = x->buffers;
  // 2. Fully qualified prefixes.
  const char* planPrefix = p->planPrefix != nullptr ? p->planPrefix : "";
  const char* instrPrefix = p->instrPrefix != nullptr ? p->instrPrefix : "";
  TRACE(TR_RVXPRST, "Plan prefix: '%s'.\n", planPrefix);
  TRACE(TR_RVXPRST, "Instructions prefix: '%s'.\n", instrPrefix);
  // Both prefixes are made absolute before the file name is formed, as the plan name, the stanza
  // files and the instruction files are all built from them.
  int rc = psRvxPrBuildFqPrefix(planPrefix, b.fqPlanPrefix, RVXPR_NAME_SIZE, p->commandName);
  if (rc != 0) {
    outRptf(p->stream, 6960, p->commandName, planPrefix);
    return EarlyFailure(x, rc);
  }
  rc = psRvxPrBuildFqPrefix(instrPrefix, b.fqInstrPrefix, RVXPR_NAME_SIZE, p->commandName);
  if (rc != 0) {
    outRptf(p->stream, 6959, p->commandName, instrPrefix);
    return EarlyFailure(x, rc);
  }
  TRACE(TR_RVXPRST, "Fully qualified plan prefix: '%s'.\n", b.fqPlanPrefix);
  TRACE(TR_RVXPRST, "Fully qualified instructions prefix: '%s'.\n", b.fqInstrPrefix);
  // 3. The plan's date and time, and its name.
  RvxPrPlan& plan = x->plan;
  // Read once, so the file name, the description and the stored copy carry the same time.
  LocalDate(&plan.date);
  rc = psRvxPrGenRecPlanFileName(&plan.date, b.fqPlanPrefix, x->handle.name, p->commandName);
  if (rc != 0) return EarlyFailure(x, rc);
  // 4. Never over an existing file (a link of that name included).
  rc = psRvxPrValidFileName(x->handle.name);
  if (rc == RVXPR_EXISTS) outRptf(p->stream, 6952, p->commandName, x->handle.name);
  // created is still false here, so the failure path leaves the existing file untouched.
  if (rc != 0) return ProcessError(x, rc);
  TRACE(TR_RVXPRST, "Plan file name: '%s'.\n", x->handle.name);
  // 5. The server program.
  rc = psRvxPrGetServerPgmInfo(b.pgmName, b.pgmDir, RVXPR_NAME_SIZE, RVXPR_DIR_SIZE, p->commandName);
  if (rc != 0) return ProcessError(x, rc);
  TRACE(TR_RVXPRST, "Server program location: '%s'.\nServer program name: '%s'.\n", b.pgmDir, b.pgmName);
  // The plan record borrows the buffers; pgmName and pgmDir are filled by now, the option file and
  // the two names after it are still empty.
  plan.parms = p;
  plan.fqPlanPrefix = b.fqPlanPrefix;
  plan.fqInstrPrefix = b.fqInstrPrefix;
  plan.pgmName = b.pgmName;
  plan.pgmDir = b.pgmDir;
  plan.optFile = b.optFile;
  plan.volHist = b.volHist;
  plan.devConf = b.devConf;
  // 6. The plan file.
  if ((rc = CreatePlanFile(x)) != 0) return ProcessError(x, rc);
  // 7. The description.
  if ((rc = PlanFileDesc(&plan)) != 0) return ProcessError(x, rc);
  // 8. The machine that holds the server.
  if ((rc = x->machTxn.Begin()) != 0) return ProcessError(x, rc);
  rc = RvxPrCreateMachDefList(x->machTxn.txn, &x->machines, "*", 0, p);
  if (rc != 0) return ProcessError(x, rc);
  // The plan has room for one machine only. A second entry means inconsistent definitions, so the
  // run stops instead of choosing one.
  if (x->machines != nullptr && x->machines->next != nullptr) {
    OUT_DIAG("Only one machine can be defined as containing an ORVA server.~");
    return ProcessError(x, RVXPR_INTERNAL);
  }
  // Without a machine nothing will read through this transaction again. Otherwise it stays open
  // until the plan is committed.
  if (x->machines == nullptr) x->machTxn.End();
  // 9. Instruction files and the table of contents.
  if ((rc = OpenServRecInstrFiles(&plan)) != 0) return ProcessError(x, rc);
  if ((rc = PlanTableOfContents(&plan, x->machines)) != 0) return ProcessError(x, rc);
  // 10. Server requirements.
  if ((rc = x->queryTxn.Begin()) != 0) return ProcessError(x, rc);
  rc = ServerRequirements(x->queryTxn.txn, &plan);
  // Ended before rc is examined, so the transaction is not held while a failure is being cleaned
  // up. The other query steps follow the same pattern.
  x->queryTxn.End();
  if (rc != 0) return ProcessError(x, rc);
  // 11. The instruction files found.
  for (int i = 3; i <= 7; ++i)
    if ((rc = ServRecInstrs(&plan, i)) != 0) return ProcessError(x, rc);
  // 12. Copy pools, the volumes and devices required.
  if ((rc = x->queryTxn.Begin()) != 0) return ProcessError(x, rc);
  rc = RvxPrCreateStgPoolList(x->queryTxn.txn, &x->copy, p, 0);
  // Fills devClasses, the backup date and the backup series. RecDevRequired needs the first, the
  // disaster script of step 13 the second.
  if (rc == 0) rc = RecVolRequired(x->queryTxn.txn, &plan, &x->copy, &x->devClasses);
  if (rc == 0) rc = RecDevRequired(x->queryTxn.txn, &plan, x->devClasses);
  x->queryTxn.End();
  if (rc != 0) return ProcessError(x, rc);
  // 13. The recovery scripts.
  if ((rc = RecScrDisasterMode(&plan)) != 0) return ProcessError(x, rc);
  if ((rc = RecScrNormalMode(&plan)) != 0) return ProcessError(x, rc);
  // 14. Database and log volumes.
  if ((rc = x->queryTxn.Begin()) != 0) return ProcessError(x, rc);
  rc = RvxPrCreateDbLogVolList(x->queryTxn.txn, &x->db, &x->log, p);
  // The lists are in memory now, so the transaction need not stay open while the four stanzas are
  // written from them.
  x->queryTxn.End();
  if (rc == 0) rc = LogDbVolsCreate(&plan, &x->db, &x->log);
  if (rc == 0) rc = LogOrDbVolumes(&plan, &x->log, 1);
  if (rc == 0) rc = LogOrDbVolumes(&plan, &x->db, 0);
  if (rc == 0) rc = LogDbVolsInstall(&plan, &x->db, &x->log);
  if (rc != 0) return ProcessError(x, rc);
  RvxPrFreeDbLogVolList(&x->db);
  RvxPrFreeDbLogVolList(&x->log);
  // An extra look at cancellation between two groups, besides the one in each stanza's Begin.
  if (RvxPrProcessCancelled(p)) return ProcessError(x, RVXPR_CANCELLED);
  // 15. Copy-pool volumes.
  if ((rc = CpyStgPoolVolsAvail(&plan, &x->copy)) != 0) return ProcessError(x, rc);
  if ((rc = CpyStgPoolVolsDestroyed(&plan, &x->copy)) != 0) return ProcessError(x, rc);
  RvxPrFreeStgPoolList(&x->copy);
  // 16. Primary pools.
  if ((rc = x->queryTxn.Begin()) != 0) return ProcessError(x, rc);
  // The last argument selects the pools: 0 built the copy pool list in step 12, 1 builds the
  // primary pools.
  rc = RvxPrCreateStgPoolList(x->queryTxn.txn, &x->primary, p, 1);
  x->queryTxn.End();
  if (rc == 0) rc = PrimaryVolsDestroyed(&plan, &x->primary);
  if (rc == 0) rc = PrimaryVolsReplCreate(&plan, &x->primary);
  if (rc == 0) rc = PrimaryVolsRepl(&plan, &x->primary);
  if (rc == 0) rc = StgPoolsRest(&plan, &x->primary);
  if (rc != 0) return ProcessError(x, rc);
  RvxPrFreeStgPoolList(&x->primary);
  RvxPrFreeDevClassList(&x->devClasses);
  // 17. Volume history, device configuration, option file.
  if ((rc = x->queryTxn.Begin()) != 0) return ProcessError(x, rc);
  rc = VolHistFile(x->queryTxn.txn, &plan);
  if (rc == 0) rc = DevConfFile(x->queryTxn.txn, &plan);
  // The option file stanza works on files alone and runs after the transaction has ended.
  x->queryTxn.End();
  if (rc == 0) rc = ZozUzarOpt(&plan);
  if (rc != 0) return ProcessError(x, rc);
  // 18. The machine stanzas.
  if (x->machines != nullptr) {
    const machEntry* m = x->machines;
    rc = MachGeneralInfo(&plan, m);
    if (rc == 0) rc = MachCharsOrRecInstrs(x->machTxn.txn, &plan, m, 5);
    if (rc == 0) rc = MachCharsOrRecInstrs(x->machTxn.txn, &plan, m, 6);
    if (rc == 0) rc = RvxPrCreateRecMediaList(x->machTxn.txn, &x->media, m, p);
    if (rc == 0) rc = MachRecMediaReq(&plan, m, x->media);
    if (rc != 0) return ProcessError(x, rc);
  } else {
    // A server with no machine defined still gets a complete plan; the message only tells that the
    // machine stanzas are absent.
    outRptf(p->stream, 6922, p->commandName, p->serverName);
  }
  RvxPrFreeRecMediaList(&x->media);
  RvxPrFreeMachList(&x->machines);
  // 19. The plan takes its name.
  if (RvxPrProcessCancelled(p)) return ProcessError(x, RVXPR_CANCELLED);
  if ((rc = CommitPlanFile(x)) != 0) return ProcessError(x, rc);
  x->machTxn.End();
  char size[32];
  TRACE(TR_RVXPRST, "Recovery plan size: %s.\n", I64toCh(p->planSize, size, 10));
  // From here the pointers in plan lead to freed memory. Only plan.date, plan.backupSeries and the
  // name in the handle are used below, and none of them lives in these buffers.
  FreePrBuffers(&x->buffers);
  // 20. A local plan, or the plan stored on the target server.
  if (p->devClass[0] == '\0') {
    outRptf(p->stream, 6900, p->commandName, x->handle.name);
    return Finish(x, 0);
  }
  RvxPrUpdateProcessInfo(p, "");
  // The local plan is already complete under its name, so a failure here goes straight to Finish
  // and not to ProcessError, which would report the plan as not created.
  rc = RvxPrStoreRPFInVirtualVol(p, plan.date, x->handle.name, plan.backupSeries);
  return Finish(x, rc);
}

int PrepareThread(void* argument) {
  // The whole state lives on this thread's stack for the length of Run. The argument is handed
  // over for good: Finish frees the record on each path.
  Process x{};
  x.p = static_cast<rvxPrParms*>(argument);
  return Run(&x);
}

}  // namespace

// Runs the same work in the caller's thread and drops the result. The record is freed when this
// returns, so the caller must not use parms afterwards.
void rvxPrCreatePlanFile(rvxPrParms* parms) { PrepareThread(parms); }

// ---------------------------------------------------------------------------
// The command
// ---------------------------------------------------------------------------

int rvxCmdPrepare(admCmdDesc* c) {
  // Everything up to the running flag only checks input, so those returns have nothing to undo.
  // The later steps each undo what came before them.
  if (int rc = rvx::NeedSystem(c); rc != RC_OK) return rc;
  // The values are read by position further down, so a new keyword belongs at the end, and the
  // count passed to ParseKeywords has to grow with it.
  rvx::Keyword keys[] = {{"DEVCLASS", 3, nullptr},  {"PLANPREFIX", 5, nullptr}, {"INSTRPREFIX", 5, nullptr},
                         {"WAIT", 1, nullptr},      {"KEEPLOCAL", 5, nullptr},  {"READBACK", 5, nullptr}};
  if (int rc = rvx::ParseKeywords(c, 1, keys, 6); rc != RC_OK) return rc;
  // The plan on a target server: keep the local copy, read the stored plan
  // back into "testrest".
  int keepLocal = 0, readBack = 0;
  for (auto [k, flag] : {std::pair{&keys[4], &keepLocal}, std::pair{&keys[5], &readBack}}) {
    // A keyword that was not given leaves its flag at 0, the same as NO. A negative result from
    // YesNo means that the value was neither.
    if (k->value == nullptr) continue;
    *flag = rvx::YesNo(k->value);
    if (*flag < 0) {
      outTextf(c->outputStream, 2020, c->commandName, k->value);
      return RC_SYNTAX;
    }
  }
  const char* devClass = keys[0].value;
  const char* planPrefix = keys[1].value;
  const char* instrPrefix = keys[2].value;
  int wait = 0;
  if (keys[3].value != nullptr) {
    wait = rvx::YesNo(keys[3].value);
    if (wait < 0) {
      outTextf(c->outputStream, 2020, c->commandName, keys[3].value);
      return RC_SYNTAX;
    }
    // The server console may not wait for the process, so WAIT=YES is refused for it before
    // anything starts.
    if (wait == 1 && std::strcmp(c->adminName, "SERVER_CONSOLE") == 0) {
      outTextf(c->outputStream, 2043, c->commandName);
      return RC_SYNTAX;
    }
  }
  // The limit of 250 applies to the prefix as typed. The full path is built later in Run, which
  // has its own checks.
  for (const rvx::Keyword& k : {keys[1], keys[2]}) {
    if (k.value == nullptr) continue;
    if (std::strlen(k.value) > 250) {
      outTextf(c->outputStream, 6980, c->commandName, k.word, 250);
      return RC_SYNTAX;
    }
    if (!rvx::PlainValue(c, k.word, k.value)) return RC_SYNTAX;
  }
  // A scratch record for looking up the device class. The lookup uses the command's transaction,
  // and the values found are copied to the real record once that exists.
  rvxPrParms probe{};
  if (devClass != nullptr) {
    if (std::strlen(devClass) > 30) {
      outTextf(c->outputStream, 6977, c->commandName, devClass);
      return RC_SYNTAX;
    }
    std::snprintf(probe.devClass, sizeof probe.devClass, "%s", devClass);
    const int rc = rvxPrGetDevSERVERInfo(c->transaction, nullptr, &probe);
    if (rc == 11) {
      outTextf(c->outputStream, 6949, c->commandName, devClass);
      return RC_NOTFOUND;
    }
    if (rc == 17) {
      outTextf(c->outputStream, 2033, c->commandName);
      return RC_NOLOCK;
    }
    if (rc != 0) {
      outTextf(c->outputStream, 6978, c->commandName, devClass);
      return RC_SYNTAX;
    }
  }
  // From here on this command holds the running flag, and each failure below has to reset it, or
  // no later PREPARE could start. After a successful start Finish does so.
  const int running = rvxPrSetPrepareRunning();
  if (running == 14) {
    outTextf(c->outputStream, 2037, c->commandName);
    return RC_NOTAVAILABLE;
  }
  if (running != 0) {
    outTextf(c->outputStream, 6970, c->commandName);
    return RC_INUSE;
  }
  rvxPrParms* p = rvxPrCreateRecord(c);
  if (p == nullptr) {
    rvxPrResetPrepareRunning();
    outTextf(c->outputStream, 2026, c->commandName);
    return RC_NOMEMORY;
  }
  bool short_ = false;
  // The prefixes are copied because without WAIT the thread goes on after the command has
  // returned. Allocation failures are only noted in short_ and handled once, together with the
  // others, further down.
  for (auto [from, to] : {std::pair{planPrefix, &p->planPrefix}, std::pair{instrPrefix, &p->instrPrefix}}) {
    if (from == nullptr) continue;
    const size_t n = std::strlen(from) + 1;
    *to = static_cast<char*>(PK_ALLOC(n));
    if (*to == nullptr) short_ = true;
    else std::memcpy(*to, from, n);
  }
  // Only a waiting command lends its output stream to the process. Without WAIT the command may be
  // over while the thread still writes, so the stream is null.
  p->stream = wait != 0 ? c->outputStream : nullptr;
  p->source = 0;
  if (devClass != nullptr) {
    std::snprintf(p->devClass, sizeof p->devClass, "%s", probe.devClass);
    for (char* ch = p->devClass; *ch != '\0'; ++ch) *ch = static_cast<char>(std::toupper(static_cast<unsigned char>(*ch)));
    std::snprintf(p->targetServer, sizeof p->targetServer, "%s", probe.targetServer);
    p->maxCapacity = probe.maxCapacity;
    // KEEPLOCAL and READBACK take effect only together with DEVCLASS; for a local plan they are
    // parsed and checked but not stored.
    p->keepLocal = keepLocal;
    p->readBack = readBack;
  }
  admGetServerName(p->serverName);
  const char* platform = "Linux/i386";
  p->platform = static_cast<char*>(PK_ALLOC(std::strlen(platform) + 1));
  if (p->platform == nullptr) short_ = true;
  else std::memcpy(p->platform, platform, std::strlen(platform) + 1);
  p->version = KVOVERS;
  p->release = KVOREL;
  p->level = KVOLEV;
  p->sublevel = KVOSUBLEV;
  // short_ is tested first, so rvxPrGetSetValues sees only a record whose copies were all made.
  if (short_ || rvxPrGetSetValues(p) != 0) {
    rvxPrFreeRecord(p);
    rvxPrResetPrepareRunning();
    outTextf(c->outputStream, 2026, c->commandName);
    return RC_NOMEMORY;
  }
  if (procBeginProcess("PREPARE", p, rvxPrQuery, rvxPrCancel, nullptr, &p->processNumber, c->commandName,
                       p->stream) != 0) {
    rvxPrFreeRecord(p);
    rvxPrResetPrepareRunning();
    outTextf(c->outputStream, 2026, c->commandName);
    return RC_NOMEMORY;
  }
  // Copied before the thread starts, because the thread frees the record when it finishes, which
  // can be at any time. p must not be read after a successful start.
  const int32_t number = p->processNumber;
  int thread = 0;
  if (pkBeginNamedThread(PrepareThread, p, nullptr, &thread, "rvxPrCreatePlanFile") != 0) {
    // The thread did not start, so Finish will not run and its work is done here: end the process,
    // free the record, reset the flag.
    procEndProcess(number, 0);
    rvxPrFreeRecord(p);
    rvxPrResetPrepareRunning();
    outTextf(c->outputStream, 2025, c->commandName);
    return RC_NOTHREAD;
  }
  if (wait == 0) {
    // Nobody will join the thread, so it is detached to release its resources when it ends. The
    // user gets the process number to follow it by.
    pkDetachThread(thread);
    outTextf(c->outputStream, 609, c->commandName, static_cast<int>(number));
    return RC_OK;
  }
  // The thread's result is the code Finish returned. Lock and memory failures keep their own
  // command codes, and any other failure becomes RC_ERROR; the details were written to the stream
  // by the process.
  const uint32_t result = pkJoinThread(thread);
  return result == 0 ? RC_OK : result == RVXPR_LOCKED ? RC_NOLOCK : result == RVXPR_NO_MEMORY ? RC_NOMEMORY
                                                                                               : RC_ERROR;
}
