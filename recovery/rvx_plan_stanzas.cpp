// The stanzas of the recovery plan file, in the order they stand in it:
// the description and table of contents, the server's requirements, the
// instruction files, the volumes and devices a recovery needs, the scripts,
// the command macros, copies of the volume history, device configuration
// and option file, and the machine that holds the server.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "device/pvr.h"
#include "recovery/rvx_int.h"
#include "recovery/rvx_plan_int.h"

namespace {

// One stanza being written.
struct Stanza {
  // The plan is borrowed. Several stanza functions go through other routines that write to
  // plan->file directly, so the stream can move on without this struct seeing it.
  RvxPrPlan* plan;
  int number;
  char name[256] = "";
  char display[256] = "";
  // The first write error stays here. Once it is set, Text, Msg and End write nothing more.
  int rc = 0;
  HiLo64 begun{};  // the plan's size after the begin line

  // The expected order is Begin, then Text and Msg as often as needed, then either End or Fail.
  // When Begin returns a code, the caller returns it at once and calls neither of the two.
  Stanza(RvxPrPlan* p, int n) : plan(p), number(n) {}
  // 0 when the stanza may be written; else the code to return.
  int Begin() {
    // Cancellation is looked at before each stanza, so a cancel request takes effect at the next
    // stanza boundary, before a begin line is written.
    if (RvxPrProcessCancelled(plan->parms)) return RVXPR_CANCELLED;
    int r = psRvxPrGetStanzaName(number, name);
    if (r == 0) r = RvxPrGetDisplayName(number, display);
    if (r != 0) return r;
    TRACE(TR_RVXPRST, "Begin processing stanza %s.\n", name);
    RvxPrUpdateProcessInfo(plan->parms, name);
    rc = RvxPrBeginStanza(plan->file, plan->parms, display);
    // Taken after the begin line has been counted, so that End can compare it with the current
    // size and tell whether anything was written in between.
    begun = plan->parms->planSize;
    return rc;
  }
  // Does nothing once rc is set, which lets callers chain many writes without testing each one;
  // End or an explicit look at s.rc picks up the first error. Callers supply their own line feeds.
  Stanza& Text(const std::string& text) {
    if (rc == 0) rc = rvxPrWriteText(text.c_str(), plan->file, plan->parms);
    return *this;
  }
  template <typename... A>
  Stanza& Msg(int number_, A... inserts) {
    // Message inserts are passed on unchanged, so their types and order must match what the
    // message number expects.
    if (rc == 0) rc = RvxPrWriteMsg(plan->file, plan->parms, number_, inserts...);
    return *this;
  }
  int End(int leadingEmpty) {
    // A stanza with nothing between its begin and end lines is said: a
    // recovery script may read it as a file.
    if (rc == 0 && plan->parms->planSize.lo == begun.lo && plan->parms->planSize.hi == begun.hi)
      outRptf(plan->parms->stream, 29144, name);
    // The end line is left out after an error, because the code returned here makes the caller
    // abandon the whole plan. The trace entry is written either way.
    if (rc == 0) rc = RvxPrEndStanza(plan->file, plan->parms, display, leadingEmpty);
    rvxPrTrEndOfStanza(rc, name, plan->parms->planSize);
    return rc;
  }
  // For errors that come from outside the stanza's own writes. It traces the code and hands it
  // back without an end line, so "return s.Fail(rc)" both closes the trace and leaves the
  // function.
  int Fail(int code) {
    rvxPrTrEndOfStanza(code, name, plan->parms->planSize);
    return code;
  }
};

// Fetches a message text for use as a label inside a line. Trailing line feeds and blanks are cut
// off, since the text is followed by a colon and a value on the same line.
std::string Label(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, number);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Makes a value fit to stand as one word in a command macro. VOL001 or /dev/x.1 comes back
// unchanged, while "my pool" holds a blank and goes through AppendQuoted. An empty value is quoted
// as well, as it would otherwise vanish from the command.
std::string RvxPrMacroWord(const char* value) {
  bool plain = value[0] != '\0';
  // The loop ends at the first character outside the set. The cast is needed because isalnum is
  // undefined for negative char values, which bytes above 127 can be.
  for (const char* c = value; *c != '\0' && plain; ++c)
    plain = std::isalnum(static_cast<unsigned char>(*c)) || std::strchr("_.-+&/:@#", *c) != nullptr;
  if (plain) return value;
  std::string quoted;
  rvx::AppendQuoted(&quoted, value);
  return quoted;
}

namespace {

std::string MacroWord(const char* value) { return RvxPrMacroWord(value); }

// The update line of the copy-pool and primary-pool macros.
std::string UpdateLine(const char* volName, const char* access, const char* pool) {
  // For volume VOL1, access READO and pool COPY1 this gives " upd vol VOL1 acc=READO
  // wherestg=COPY1". The access word is inserted as it is, so it must be a literal from the
  // caller; the names are quoted where needed.
  return std::string(" upd vol ") + MacroWord(volName) + " acc=" + access + " wherestg=" + MacroWord(pool);
}

}  // namespace

// Writes stanza 0: server name, time of the plan, prefix, server level, and the shell commands
// that split the plan into stanza files. The split commands hold the plan's file name and prefix,
// so both must be known by now.
int PlanFileDesc(RvxPrPlan* plan) {
  Stanza s(plan, 0);
  if (int rc = s.Begin(); rc != 0) return rc;
  rvxPrParms* p = plan->parms;
  char date[64], time[64];
  // The year counts from 1900, so 124 is printed as 2024.
  outFmtDate(nullptr, date, plan->date.year + 1900, plan->date.mon, plan->date.day);
  outFmtTime(nullptr, time, plan->date.hour, plan->date.min, plan->date.sec);
  const std::string when = std::string(date) + " " + time;
  s.Msg(6804, p->serverName).Text("\n").Msg(6805, when.c_str()).Text("\n");
  s.Text(std::string("RVX PLANPREFIX ") + plan->fqPlanPrefix + "\n");
  s.Msg(999, p->platform != nullptr ? p->platform : "", p->version, p->release, p->level, p->sublevel, 0, 0).Text("\n");
  // How the plan becomes the stanza files that its scripts read: every
  // stanza's body under its stanza file's name, from the line after its
  // begin line and its empty line to its own end line, and the script
  // stanzas made executable.
  char joined[RVXPR_NAME_SIZE];
  // An empty stanza name yields the part of the path that comes before each stanza's name. The awk
  // program receives it as its first argument and appends the name found on a begin line.
  int rc = psRvxPrBuildFullFn(plan->fqPlanPrefix, "", joined, sizeof joined, p->commandName);
  if (rc != 0) return s.Fail(rc);
  std::string scripts;
  // Collects the quoted file names of the stanzas of kind 1 for the chmod command, each on a
  // continuation line of its own. A failure ends the loop, and the partial list is then dropped.
  for (int i = 0; i < RVXPR_STANZAS && rc == 0; ++i) {
    if (RvxPrStanzaKind(i) != 1) continue;
    char file[RVXPR_NAME_SIZE];
    rc = RvxPrStanzaFile(plan->fqPlanPrefix, i, file, p->commandName);
    scripts += " \\\n  " + RvxPrShellQuote(file);
  }
  if (rc != 0) return s.Fail(rc);
  s.Text("\n").Msg(6836).Text("\n");
  // ARGV[1] is emptied so that awk does not read the prefix as an input file. A line "begin X"
  // sets e to "end X" and f to the prefix plus X; getline takes the empty line and next skips it.
  // Later lines go to f until one equals e. Because a begin line counts only while f is empty,
  // text inside a body that starts with "begin " opens no new file.
  s.Text("awk 'BEGIN { p = ARGV[1]; ARGV[1] = \"\" }\n"
         "  f == \"\" && /^begin / { e = \"end \" substr($0, 7); f = p $2; getline; next }\n"
         "  f != \"\" && $0 == e { close(f); f = \"\"; next }\n"
         "  f != \"\" { print > f }' \\\n  " +
         RvxPrShellQuote(joined) + " " +
         RvxPrShellQuote(plan->planName != nullptr ? plan->planName : plan->fileName) + "\n");
  // The list is the collected script files only; the other stanza files keep the mode the shell
  // gives them.
  s.Text("chmod 700" + scripts + "\n\n");
  return s.End(0);
}

// Tries to open the five instruction files behind stanzas 3 to 7, slot i belonging to stanza 3 +
// i. It must run before the table of contents, which lists a stanza only if its slot holds a file.
int OpenServRecInstrFiles(RvxPrPlan* plan) {
  rvxPrParms* p = plan->parms;
  for (int i = 0; i < 5; ++i) {
    plan->instr[i] = nullptr;
    char name[256];
    int rc = psRvxPrGetStanzaName(3 + i, name);
    if (rc != 0) return rc;
    char file[RVXPR_NAME_SIZE];
    rc = psRvxPrBuildFullFn(plan->fqInstrPrefix, name, file, sizeof file, p->commandName);
    if (rc != 0) {
      CloseServRecInstrFiles(plan);
      return rc;
    }
    TRACE(TR_RVXPRST, "Instructions file name %s.\n", file);
    int result = 0;
    plan->instr[i] = pkFopenRegular(file, "r", &result);
    // A file that cannot be opened is reported but is no error. The slot stays null,
    // PlanTableOfContents leaves the stanza out and ServRecInstrs skips it.
    if (plan->instr[i] == nullptr) outRptf(p->stream, 6918, p->commandName, file);
  }
  return 0;
}

// Each slot is set to null once closed, so this may run again, or after ServRecInstrs has already
// closed some of the files itself.
void CloseServRecInstrFiles(RvxPrPlan* plan) {
  for (FILE*& f : plan->instr) {
    if (f != nullptr) std::fclose(f);
    f = nullptr;
  }
}

// Decides which optional stanzas are announced. Its tests have to agree with the functions that
// write those stanzas later, or the table would name a stanza that the plan does not hold. A null
// machine means that no machine stanzas follow.
int PlanTableOfContents(RvxPrPlan* plan, const machEntry* machine) {
  for (int i = 0; i < RVXPR_STANZAS; ++i) plan->listed[i] = 1;
  for (int i = 0; i < 5; ++i)
    if (plan->instr[i] == nullptr) plan->listed[3 + i] = 0;
  plan->listed[25] = machine != nullptr;
  // The same two fields decide in MachCharsOrRecInstrs whether stanzas 26 and 27 are written.
  plan->listed[26] = machine != nullptr && machine->recInst != 0;
  plan->listed[27] = machine != nullptr && machine->chars != 0;
  // recovMedia is an array of names ended by a null pointer, so a null first element means an
  // empty list.
  plan->listed[28] = machine != nullptr && machine->recovMedia != nullptr && machine->recovMedia[0] != nullptr;
  Stanza s(plan, 1);
  if (int rc = s.Begin(); rc != 0) return rc;
  char zero[256], one[256];
  psRvxPrGetStanzaName(0, zero);
  psRvxPrGetStanzaName(1, one);
  // Stanzas 0 and 1 come first and without indentation, ahead of the heading; the loop below
  // therefore starts at 2.
  s.Text(std::string(zero) + "\n").Text(std::string(one) + "\n\n").Msg(6806).Text("\n");
  for (int i = 2; i < RVXPR_STANZAS; ++i) {
    if (plan->listed[i] == 0) continue;
    // The heading of the machine part is tied to stanza 25, the first of that group, and
    // disappears with it when there is no machine.
    if (i == 25) s.Text("\n").Msg(6807).Text("\n");
    char display[256];
    RvxPrGetDisplayName(i, display);
    s.Text(std::string("  ") + display + "\n");
  }
  return s.End(1);
}

int ServerRequirements(tmTxnDesc* t, RvxPrPlan* plan) {
  Stanza s(plan, 2);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6808).Text("\n\n");
  // RvxPrQDbLog writes to the plan file itself and knows nothing of s.rc, so an earlier write
  // error has to be caught before the call.
  if (s.rc != 0) return s.Fail(s.rc);
  int rc = RvxPrQDbLog(t, plan->file, 2, plan->parms);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Error (%d) collecting database information.\n", rc);
    return s.Fail(rc);
  }
  s.Text("\n").Msg(6809).Text("\n\n");
  if (s.rc != 0) return s.Fail(s.rc);
  rc = RvxPrQDbLog(t, plan->file, 3, plan->parms);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Error (%d) collecting log information.\n", rc);
    return s.Fail(rc);
  }
  std::string dir = plan->pgmDir;
  // "/opt/server/" becomes "/opt/server", while a lone "/" is kept, since removing it would leave
  // an empty path.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  s.Msg(6835, dir.c_str());
  return s.End(0);
}

// Copies one instruction file into its stanza, where stanza is 3 to 7. The file was opened by
// OpenServRecInstrFiles; without one the function returns 0 and writes nothing.
int ServRecInstrs(RvxPrPlan* plan, int stanza) {
  // A reference to the slot, so that setting it to null below also tells CloseServRecInstrFiles
  // that the file is gone. If Begin fails, the file stays open for that function to close.
  FILE*& in = plan->instr[stanza - 3];
  if (in == nullptr) return 0;
  Stanza s(plan, stanza);
  if (int rc = s.Begin(); rc != 0) return rc;
  // A line longer than the buffer is read and written in several pieces, which join up again in
  // the plan because Text adds no line feed.
  char line[RVXPR_LINE_SIZE];
  while (s.rc == 0 && std::fgets(line, sizeof line, in) != nullptr) s.Text(line);
  std::fclose(in);
  in = nullptr;
  return s.End(1);
}

// Lists the database backup volumes, then the copy pool volumes, each under headings for location
// and device class. Both list builders are handed devClasses, and the caller passes that list on
// to RecDevRequired, so this stanza has to come first.
int RecVolRequired(tmTxnDesc* t, RvxPrPlan* plan, const stgPoolList* copy, nameEntry** devClasses) {
  Stanza s(plan, 8);
  if (int rc = s.Begin(); rc != 0) return rc;
  rvxPrParms* p = plan->parms;
  dbBackVolList backups{};
  backups.source = p->source;
  TRACE(TR_RVXPRDBBACK, "Database backup source type: %s.\n", p->source == 1 ? "dbs" : "dbb");
  int rc = RvxPrCreateDBBackVolList(t, &backups, devClasses, p);
  if (rc != 0) {
    TRACE(TR_RVXPRDBBACK, "Error (%d) collecting database backup volume information.\n", rc);
    RvxPrFreeDbBList(&backups);
    return s.Fail(rc);
  }
  // Kept in the plan because they are needed after the list is freed: the date by
  // RecScrDisasterMode, the series when the plan is stored on a target server.
  plan->backupDate = backups.date;
  plan->backupSeries = backups.series;
  s.Msg(6811).Text("\n\n");
  if (backups.first == nullptr) {
    s.Msg(6817).Text("\n\n");
  } else {
    // cur is the entry printed last. Starting it at the first entry makes the first pass of the
    // loop print no second heading.
    const dbBackVolEntry* cur = backups.first;
    s.Msg(6813, cur->location).Text("\n").Msg(6815, cur->devClass).Text("\n").Msg(6816).Text("\n");
    for (const dbBackVolEntry* e = backups.first; e != nullptr && s.rc == 0; e = e->next) {
      // Only neighbours are compared, so the grouping depends on the order of the list. Entries
      // (L1,A) (L1,A) (L1,B) (L2,B) give the headings L1 with A, then B alone, then L2 with B. A
      // new location repeats the class heading even if the class stays the same.
      if (std::strcmp(e->location, cur->location) != 0) {
        s.Text("\n").Msg(6813, e->location).Text("\n").Msg(6815, e->devClass).Text("\n").Msg(6816).Text("\n");
      } else if (std::strcmp(e->devClass, cur->devClass) != 0) {
        s.Msg(6815, e->devClass).Text("\n").Msg(6816).Text("\n");
      }
      cur = e;
      s.Text(std::string("   ") + e->volName + "\n");
    }
  }
  // Freed before the write result is examined, so that the error return does not leak the list.
  RvxPrFreeDbBList(&backups);
  if (s.rc != 0) return s.Fail(s.rc);
  spReqVolEntry* required = nullptr;
  rc = RvxPrCreateReqStgPoolList(copy, &required, devClasses);
  if (rc != 0) {
    TRACE(TR_RVXPRREQPOOL, "Error (%d) collecting storage pool volumes required information.\n", rc);
    RvxPrFreeSpReqVolList(&required);
    return s.Fail(rc);
  }
  s.Text("\n").Msg(6812).Text("\n\n");
  if (required == nullptr) s.Msg(6818).Text("\n\n");
  // Three levels: location, pool with its device class, and volume names. Each loop also tests
  // s.rc, so a write error ends all three and the list is still freed below.
  for (const spReqVolEntry* l = required; l != nullptr && s.rc == 0; l = l->next) {
    s.Msg(6813, l->location).Text("\n");
    for (const reqVolEntry* r = l->pools; r != nullptr && s.rc == 0; r = r->next) {
      s.Msg(6814, r->poolName).Text("\n").Msg(6815, r->devClass).Text("\n").Msg(6816).Text("\n");
      for (const nameEntry* v = r->volumes; v != nullptr && s.rc == 0; v = v->next)
        s.Text(std::string("   ") + v->name + "\n");
    }
    s.Text("\n");
  }
  RvxPrFreeSpReqVolList(&required);
  return s.End(0);
}

int RecDevRequired(tmTxnDesc* t, RvxPrPlan* plan, const nameEntry* devClasses) {
  Stanza s(plan, 9);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6821);
  // RvxPrQDevClass writes straight to the plan file, so a failed heading must stop the stanza
  // here.
  if (s.rc != 0) return s.Fail(s.rc);
  for (const nameEntry* e = devClasses; e != nullptr; e = e->next) {
    int rc = RvxPrQDevClass(t, e->name, plan->file, plan->parms);
    if (rc != 0) {
      TRACE(TR_RVXPRST, "Error (%d) processing device class information.\n", rc);
      return s.Fail(rc);
    }
  }
  return s.End(0);
}

// The backup date comes from RecVolRequired, which must have run. Until this call optFile, volHist
// and devConf are still the zeroed buffers from AllocPrBuffers; ZozUzarOpt reads them later, so
// the order of the two stanzas matters.
int RecScrDisasterMode(RvxPrPlan* plan) {
  Stanza s(plan, 10);
  if (int rc = s.Begin(); rc != 0) return rc;
  int rc = psRvxPrRecScrDisasterMode(&plan->backupDate, plan->fqPlanPrefix, plan->file, plan->optFile,
                                     plan->volHist, plan->devConf, plan->pgmName, plan->pgmDir, plan->parms);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Error (%d) processing recovery script disaster mode.\n", rc);
    return s.Fail(rc);
  }
  return s.End(0);
}

int RecScrNormalMode(RvxPrPlan* plan) {
  Stanza s(plan, 11);
  if (int rc = s.Begin(); rc != 0) return rc;
  int rc = psRvxPrRecScrNormalMode(plan->fqPlanPrefix, plan->file, plan->pgmDir, plan->parms);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Error (%d) processing recovery script normal mode.\n", rc);
    return s.Fail(rc);
  }
  return s.End(0);
}

int LogDbVolsCreate(RvxPrPlan* plan, const dbLogVolList* db, const dbLogVolList* log) {
  Stanza s(plan, 12);
  if (int rc = s.Begin(); rc != 0) return rc;
  int rc = psRvxPrLogDbVolsCreate(db, log, plan->file, plan->pgmDir, plan->fqPlanPrefix, plan->parms);
  if (rc != 0) return s.Fail(rc);
  return s.End(1);
}

// Lists volume names one to a line, with kind 1 for the log in stanza 13 and any other kind for
// the database in stanza 14. The list must match the kind, as nothing here can tell the two apart.
// An empty list still gives a stanza, which End then reports as empty.
int LogOrDbVolumes(RvxPrPlan* plan, const dbLogVolList* list, int kind) {
  if (list == nullptr) {
    OUT_DIAG(kind == 1 ? "Null log volume list anchor.~" : "Null database volume list anchor.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, kind == 1 ? 13 : 14);
  if (int rc = s.Begin(); rc != 0) return rc;
  for (const dbLogVolEntry* e = list->first; e != nullptr && s.rc == 0; e = e->next) {
    // A name that would split into two lines cannot be listed.
    if (RvxPrUnscriptable(e->volName)) {
      // The volume is skipped with a message and the stanza goes on, so one such name does not
      // cost the whole plan.
      outMsgf(9581, plan->parms->commandName, e->volName, s.display);
      continue;
    }
    s.Text(std::string(e->volName) + "\n");
  }
  return s.End(1);
}

int LogDbVolsInstall(RvxPrPlan* plan, const dbLogVolList* db, const dbLogVolList* log) {
  // Both lists are needed for one script, so a missing anchor is an internal error found before a
  // begin line is written. An anchor whose list is empty passes this test.
  if (db == nullptr || log == nullptr) {
    OUT_DIAG("Null database and/or volume list anchor.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 15);
  if (int rc = s.Begin(); rc != 0) return rc;
  int rc = psRvxPrInstallLogAndDb(db, log, plan->file, plan->pgmName, plan->pgmDir, plan->fqPlanPrefix, plan->parms);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Error (%d) creating the log and database install script.\n", rc);
    return s.Fail(rc);
  }
  return s.End(1);
}

// Writes a macro that sets the offsite copy pool volumes to read-only access, since those are the
// copies a recovery restores from.
int CpyStgPoolVolsAvail(RvxPrPlan* plan, const stgPoolList* copy) {
  if (copy == nullptr) {
    OUT_DIAG("Null copy storage pool list.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 16);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6822).Msg(6823);
  for (const stgPoolEntry* e = copy->first; e != nullptr; e = e->next) {
    // Pools not marked for recovery add no lines here, whereas CpyStgPoolVolsDestroyed goes
    // through the onsite volumes of all copy pools.
    if (e->recovery == 0) continue;
    for (const volEntry* v = e->offsite; v != nullptr; v = v->next)
      s.Text(UpdateLine(v->volName, "READO", e->poolName) + "\n");
  }
  return s.End(1);
}

// Writes a macro that marks the onsite copy pool volumes unavailable. The delete command for each
// volume follows inside a comment, so running the macro unchanged deletes nothing.
int CpyStgPoolVolsDestroyed(RvxPrPlan* plan, const stgPoolList* copy) {
  if (copy == nullptr) {
    OUT_DIAG("Null copy storage pool list.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 17);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6824);
  for (const stgPoolEntry* e = copy->first; e != nullptr; e = e->next)
    for (const volEntry* v = e->onsite; v != nullptr; v = v->next)
      s.Text(UpdateLine(v->volName, "UNAVAIL", e->poolName) + "\n")
          .Text(" /* del vol " + MacroWord(v->volName) + " */\n");
  return s.End(1);
}

// Writes a macro that marks the onsite volumes of the primary pools as destroyed. StgPoolsRest
// later writes the restore commands for these pools.
int PrimaryVolsDestroyed(RvxPrPlan* plan, const stgPoolList* primary) {
  if (primary == nullptr) {
    OUT_DIAG("Null primary storage pool anchor.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 18);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6825).Msg(6826);
  for (const stgPoolEntry* e = primary->first; e != nullptr; e = e->next)
    for (const volEntry* v = e->onsite; v != nullptr; v = v->next) {
      // A DISK volume is varied offline first, and wait=yes holds the macro until that is
      // finished, so the access change that follows finds the volume offline.
      if (std::strcmp(e->devClass, "DISK") == 0) s.Text(" vary offline " + MacroWord(v->volName) + " wait=yes\n");
      s.Text(UpdateLine(v->volName, "DESTROYED", e->poolName) + "\n\n");
    }
  return s.End(0);
}

// The script text comes from the platform routine. It gets the same postfix that PrimaryVolsRepl
// uses to form names, so the volumes created here and those defined there agree.
int PrimaryVolsReplCreate(RvxPrPlan* plan, const stgPoolList* primary) {
  if (primary == nullptr) {
    OUT_DIAG("Null primary storage pool anchor.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 19);
  if (int rc = s.Begin(); rc != 0) return rc;
  int rc = psRvxPrPriVolsReplCreate(primary, plan->file, s.display, plan->parms, plan->pgmDir,
                                    plan->parms->volPostfix);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Error (%d) processing the primary volumes replacement create script.\n", rc);
    return s.Fail(rc);
  }
  return s.End(1);
}

// Writes a define command for a replacement of each onsite primary volume, with a comment before
// it giving the original's name, class, size and pool. Names are built from the original plus the
// postfix.
int PrimaryVolsRepl(RvxPrPlan* plan, const stgPoolList* primary) {
  if (primary == nullptr) {
    OUT_DIAG("Null primary storage pool anchor.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 20);
  if (int rc = s.Begin(); rc != 0) return rc;
  rvxPrParms* p = plan->parms;
  s.Msg(6827).Msg(6828);
  for (const stgPoolEntry* e = primary->first; e != nullptr && s.rc == 0; e = e->next) {
    const bool disk = std::strcmp(e->devClass, "DISK") == 0;
    // Reset for each pool, so a pool with many unusable names draws one message, not one for each
    // volume.
    bool reported = false;
    for (const volEntry* v = e->onsite; v != nullptr && s.rc == 0; v = v->next) {
      // In a pool of another class than DISK that allows scratch volumes, a scratch volume needs
      // no definition, since new ones are taken as the pool fills.
      if (!disk && e->maxScratch != 0 && v->scratch != 0) continue;
      // Room for the original name, one more character and the terminator. The string is cut back
      // to its real length afterwards, as the spare null characters would otherwise count as part
      // of the name.
      std::string repl(std::strlen(v->volName) + 2, '\0');
      rvxPrCreateRepName(repl.data(), v->volName, p->volPostfix);
      repl.resize(std::strlen(repl.c_str()));
      bool invalid = false;
      if (disk) {
        int rc = psRvxPrValidReplName(repl.c_str(), v->volName, s.display, p->commandName);
        // The volume gets no definition in this case; the loop simply goes on to the next one.
        if (rc == RVXPR_NOT_FOUND) continue;
        // Too long a name counts as invalid but does not stop the stanza. The pool is reported and
        // the define command is still written, for the administrator to adapt.
        if (rc == RVXPR_REPL_TOO_LONG) invalid = true;
        else if (rc != 0) return s.Fail(rc);
      } else {
        char full[PVR_FULL_NAME_SIZE];
        // The length is tested first, so pvrResolveVolName sees only names shorter than the buffer
        // for the full name. A result of 0 means that the device class cannot use the name.
        invalid = repl.size() >= PVR_FULL_NAME_SIZE || pvrResolveVolName(e->classId, repl.c_str(), full) == 0;
      }
      if (invalid && !reported) {
        outRptf(p->stream, 6926, p->commandName, e->poolName, disk ? "DISK" : e->devType, s.name);
        reported = true;
      }
      char mb[64];
      rvxPrFormatFloat(v->capacity, mb, 1);
      char text[OUT_MAX_MESSAGE + 1];
      outFmtMsgf(text, 6829, v->volName, e->devClass, mb, e->poolName);
      // The text's line ends ("~", before and after the comment) are line
      // feeds: the comment never shares its line with the command.
      std::string block = text;
      for (char& c : block)
        if (c == '~') c = '\n';
      s.Text(block);
      // A disk volume is created and formatted by the definition itself.
      const std::string size =
          disk ? " formatsize=" + std::to_string(static_cast<unsigned long>(v->capacity + 0.999)) : std::string();
      s.Text(" def vol " + MacroWord(e->poolName) + " " + MacroWord(repl.c_str()) + " acc=READW" + size + "\n");
    }
  }
  return s.End(1);
}

// Writes one restore command for each primary pool. Pools with isServer set are left out.
int StgPoolsRest(RvxPrPlan* plan, const stgPoolList* primary) {
  if (primary == nullptr) {
    OUT_DIAG("Null primary storage pool anchor.~");
    return RVXPR_ERROR;
  }
  Stanza s(plan, 21);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6830);
  for (const stgPoolEntry* e = primary->first; e != nullptr; e = e->next)
    // The macro's client waits for the restore's end and its outcome.
    if (e->isServer == 0) s.Text(" restore stgp " + MacroWord(e->poolName) + " wait=yes\n");
  return s.End(1);
}

namespace {

// Closes the plan file, lets `copy` append to it by name, and opens it again.
template <typename Copy>
int AppendByName(RvxPrPlan* plan, Stanza& s, Copy copy, const char* failure) {
  // The lines still in the stream's buffer must reach the file before copy appends to it by name;
  // otherwise the begin line could land after the copied text.
  if (std::fflush(plan->file) != 0) return s.Fail(RVXPR_WRITE_FAILED);
  std::fclose(plan->file);
  // Null while the file is closed, so that ProcessError does not close the stream a second time if
  // copy or the reopening fails.
  plan->file = nullptr;
  int rc = copy();
  if (rc != 0) {
    TRACE(TR_RVXPRST, failure, rc);
    return s.Fail(rc);
  }
  int result = 0;
  // Append mode puts the end line and the later stanzas behind what copy has written. The stream
  // differs from the earlier one, so no caller may keep a copy of plan->file across this call.
  plan->file = pkFopenRegular(plan->fileName, "a", &result);
  if (plan->file == nullptr) return s.Fail(RVXPR_OPEN_FAILED);
  return s.End(1);
}

}  // namespace

// The history is appended under plan->fileName, the name under which the file exists during
// writing, not planName, which it gets at the end.
int VolHistFile(tmTxnDesc* t, RvxPrPlan* plan) {
  Stanza s(plan, 22);
  if (int rc = s.Begin(); rc != 0) return rc;
  return AppendByName(
      plan, s, [&] { return RvxPrSaveVolHistInPlanFile(t, plan->fileName, plan->parms); },
      "Error (%d) processing volume history information.\n");
}

// Works like VolHistFile and needs an open transaction for the same kind of copy.
int DevConfFile(tmTxnDesc* t, RvxPrPlan* plan) {
  Stanza s(plan, 23);
  if (int rc = s.Begin(); rc != 0) return rc;
  return AppendByName(
      plan, s, [&] { return RvxPrSaveDevConfInPlanFile(t, plan->fileName, plan->parms); },
      "Error (%d) processing device configuration information.\n");
}

namespace {

// The first blank-delimited word of a line, and the next one without quotes.
void Words(const std::string& line, std::string* first, std::string* second) {
  // The line VOLHIST "/a/my file" gives VOLHIST and /a/my file. A blank line leaves both strings
  // as they were, so the caller must pass them in empty.
  size_t a = line.find_first_not_of(" \t");
  if (a == std::string::npos) return;
  size_t b = line.find_first_of(" \t\r\n", a);
  *first = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
  // Only the option word is folded to upper case. The second word is a file name, where case
  // matters.
  StrUpper(first->data());
  if (b == std::string::npos) return;
  size_t c = line.find_first_not_of(" \t", b);
  if (c == std::string::npos) return;
  // A quoted value ends at the next quote of the same kind and may hold blanks; with no closing
  // quote the rest of the line is taken, its line feed included.
  if (line[c] == '"' || line[c] == '\'') {
    const char quote = line[c];
    size_t d = line.find(quote, c + 1);
    *second = line.substr(c + 1, d == std::string::npos ? std::string::npos : d - c - 1);
  } else {
    size_t d = line.find_first_of(" \t\r\n", c);
    *second = line.substr(c, d == std::string::npos ? std::string::npos : d - c);
  }
}

// Adds a line feed where one is lacking, as can happen on the last line of the option file, so
// that the next statement starts on a line of its own. A line of 1500 characters or more is
// returned unchanged.
std::string EnsureEOL(const std::string& line) {
  if ((line.empty() || line.back() != '\n') && line.size() <= 1499) {
    TRACE(TR_RVXPRST, "Adding Newline to Option: '%s'.\n", line.c_str());
    return line + "\n";
  }
  return line;
}

}  // namespace

// Copies the server's option file into stanza 24 and points its volume history and device
// configuration statements at the plan's own files. It depends on optFile, volHist and devConf
// having been filled by earlier steps.
int ZozUzarOpt(RvxPrPlan* plan) {
  Stanza s(plan, 24);
  if (int rc = s.Begin(); rc != 0) return rc;
  rvxPrParms* p = plan->parms;
  char hist[RVXPR_NAME_SIZE], conf[RVXPR_NAME_SIZE];
  // hist and conf are the file names in use now; either may be empty, which is handled after the
  // copy loop.
  rvxPrGetVhistDconfFNames(hist, conf);
  const std::string histLine = std::string("VOLHIST ") + plan->volHist;
  const std::string confLine = std::string("DEVCONF ") + plan->devConf;
  int result = 0;
  FILE* in = pkFopenRegular(plan->optFile, "r", &result);
  if (in == nullptr) {
    // Without a readable option file the stanza is still written, with just the statements the
    // recovery needs.
    outRptf(p->stream, 6921, p->commandName, plan->optFile);
    s.Msg(6820).Text(histLine + "\n").Msg(6820).Text(confLine + "\n");
  } else {
    // A replacement is needed only if a name is set and is not already the plan's file. If neither
    // differs, the loop copies the lines without parsing them.
    const bool histDiffers = hist[0] != '\0' && psRvxPrCmpFnames(hist, plan->volHist) != 0;
    const bool confDiffers = conf[0] != '\0' && psRvxPrCmpFnames(conf, plan->devConf) != 0;
    bool histDone = false, confDone = false;
    char buffer[RVXPR_LINE_SIZE];
    while (s.rc == 0 && std::fgets(buffer, sizeof buffer, in) != nullptr) {
      const std::string line = buffer;
      if (histDiffers || confDiffers) {
        std::string first, second;
        Words(line, &first, &second);
        // A leading asterisk marks a comment in the option file, so a statement that is commented
        // out is copied and not taken for the active one.
        const bool comment = !first.empty() && first[0] == '*';
        const bool isHist = !comment && (Abbrev(first.c_str(), "VOLHISTORY", 4) ||
                                         Abbrev(first.c_str(), "VOLUMEHISTORY", 7));
        const bool isConf = !comment && Abbrev(first.c_str(), "DEVCONFIG", 7);
        // With hist "/a/vh" the line "VOLHIST /a/vh" becomes "* VOLHIST /a/vh", followed by a
        // message line and the statement naming the plan's file. The old value stays readable, and
        // histDone limits this to the first match.
        if (histDiffers && !histDone && isHist && second == hist) {
          s.Text("* " + EnsureEOL(line)).Msg(6819).Text(histLine + "\n\n");
          histDone = true;
          continue;
        }
        if (confDiffers && !confDone && isConf && second == conf) {
          s.Text("* " + EnsureEOL(line)).Msg(6819).Text(confLine + "\n\n");
          confDone = true;
          continue;
        }
        s.Text(line);
      } else {
        s.Text(EnsureEOL(line));
      }
    }
    std::fclose(in);
    // No name in use means there was no statement to replace, so the new one is added after the
    // copied lines.
    if (hist[0] == '\0') s.Msg(6820).Text(histLine + "\n");
    if (conf[0] == '\0') s.Msg(6820).Text(confLine + "\n");
  }
  // Written on both paths, whether or not the option file could be read.
  s.Msg(6820).Text("DISABLESCHEDS YES\n");
  return s.End(1);
}

namespace {

// Label-and-value lines, the labels right-aligned to the longest.
struct Labelled {
  std::vector<std::string> labels;
  size_t width = 0;
  // Fetches the label texts and keeps the greatest length. Values are later addressed by position,
  // so the order of the numbers here must match the indexes passed to Line.
  explicit Labelled(std::initializer_list<int> numbers) {
    for (int n : numbers) {
      labels.push_back(Label(n));
      width = std::max(width, labels.back().size());
    }
  }
  std::string Line(size_t i, const std::string& value) const {
    // With labels of 4 and 9 characters the shorter one gets 5 blanks in front, so the colons line
    // up. The subtraction cannot go below zero, as width is the maximum over these labels.
    return std::string(width - labels[i].size(), ' ') + labels[i] + ": " + value + "\n";
  }
};

}  // namespace

int MachGeneralInfo(RvxPrPlan* plan, const machEntry* m) {
  Stanza s(plan, 25);
  if (int rc = s.Begin(); rc != 0) return rc;
  // The machine must not be null; Run calls the machine stanzas only when it found one.
  s.Msg(6831, m->name, plan->parms->serverName);
  const Labelled l({26500, 26501, 26502, 26503, 26504, 26507, 26513});
  char priority[32];
  const char* pr = outFmtNumber(nullptr, priority, static_cast<uint32_t>(m->priority), 20, 0);
  s.Text(l.Line(0, m->name)).Text(l.Line(1, pr)).Text(l.Line(2, m->building)).Text(l.Line(3, m->floor));
  s.Text(l.Line(4, m->room)).Text(l.Line(5, m->description));
  if (m->recovMedia == nullptr || m->recovMedia[0] == nullptr) {
    s.Text(l.Line(6, ""));
  } else {
    // The first medium shares the label's line. Each further one is indented by the label width
    // plus 2, the length of ": ", so that the names stand in one column.
    s.Text(l.Line(6, m->recovMedia[0]));
    for (int i = 1; m->recovMedia[i] != nullptr; ++i)
      s.Text(std::string(l.width + 2, ' ') + m->recovMedia[i] + "\n");
  }
  return s.End(1);
}

// Serves two stanzas: kind 5 writes the recovery instructions as stanza 26, kind 6 the
// characteristics as stanza 27. Any other kind is refused before something is written.
int MachCharsOrRecInstrs(tmTxnDesc* t, RvxPrPlan* plan, const machEntry* m, int kind) {
  if (kind != 5 && kind != 6) return RVXPR_INTERNAL;
  rvxPrParms* p = plan->parms;
  if ((kind == 5 ? m->recInst : m->chars) == 0) {
    // Having nothing stored is reported but counts as success, and no stanza is written.
    // PlanTableOfContents tested the same field and has left it out too.
    outRptf(p->stream, kind == 5 ? 6924 : 6925, p->commandName, m->name);
    return 0;
  }
  Stanza s(plan, kind == 5 ? 26 : 27);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(kind == 5 ? 6832 : 6833, m->name);
  if (s.rc != 0) return s.Fail(s.rc);
  int rc = RvxPrQMachCharsOrInstrs(t, plan->file, m, kind, p);
  // RVXPR_NOTHING means that the query found no rows; the stanza is then ended normally with only
  // its heading message.
  if (rc != 0 && rc != RVXPR_NOTHING) return s.Fail(rc);
  return s.End(1);
}

// Writes one labelled block for each recovery medium of the machine. An empty list is reported and
// returns 0, so the plan goes on without this stanza.
int MachRecMediaReq(RvxPrPlan* plan, const machEntry* m, const recMediaEntry* media) {
  rvxPrParms* p = plan->parms;
  if (media == nullptr) {
    outRptf(p->stream, 6923, p->commandName, m->name);
    return 0;
  }
  Stanza s(plan, 28);
  if (int rc = s.Begin(); rc != 0) return rc;
  s.Msg(6834, m->name);
  const Labelled l({26513, 26521, 26514, 26517, 26518, 26519, 26520});
  for (const recMediaEntry* r = media; r != nullptr && s.rc == 0; r = r->next) {
    // Type 1 selects the first of two texts, and every other value the second. The line feed after
    // the last field separates this medium from the next.
    s.Text(l.Line(0, r->name)).Text(l.Line(1, Label(r->type == 1 ? 26554 : 26555)));
    s.Text(l.Line(2, r->volumes)).Text(l.Line(3, r->location)).Text(l.Line(4, r->description));
    s.Text(l.Line(5, r->product)).Text(l.Line(6, r->productInfo) + "\n");
  }
  return s.End(0);
}
