// The shell scripts that the recovery plan carries: recovery in disaster
// and in normal mode, the creation and installation of the database and
// recovery log volumes, and the creation of replacement disk volumes.
//
// The plan runs as root at the recovery site, so every name written into a
// script is one shell word in single quotes, the script's arguments are
// quoted, a name holding a line feed is left out (it would end a comment or
// a command line), and the administrative client's lines, which carry the
// password, run with tracing switched off.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "recovery/rvx_plan_int.h"

namespace {

constexpr const char* kShell = "#!/bin/ksh\nset -x\n\n";
constexpr const char* kDefaultVolHist = "rvxvolh.txt";
constexpr const char* kDefaultDevConf = "rvxdevc.txt";

struct Writer {
  FILE* file;
  rvxPrParms* p;
  int rc = 0;
  Writer& Text(const std::string& text) {
    if (rc == 0) rc = rvxPrWriteText(text.c_str(), file, p);
    return *this;
  }
  template <typename... A>
  Writer& Msg(int number, A... inserts) {
    if (rc == 0) rc = RvxPrWriteMsg(file, p, number, inserts...);
    return *this;
  }
};

std::string Q(const std::string& value) { return RvxPrShellQuote(value.c_str()); }

// A message's text without its final line feeds, for a print line.
std::string Bare(int number, const char* insert = nullptr) {
  char text[OUT_MAX_MESSAGE + 1];
  if (insert != nullptr) outFmtMsgf(text, number, insert);
  else outFmtMsgf(text, number);
  std::string s = text;
  for (char& c : s)
    if (c == '"' || c == '$' || c == '`' || c == '\\') c = ' ';
  while (!s.empty() && (s.back() == '\n' || s.back() == '~' || s.back() == ' ')) s.pop_back();
  return s;
}

void ParameterCheck(Writer& w) {
  w.Text("if [ -z \"$1\" -o -z \"$2\" -o -z \"$3\" ]\nthen\n  print \"" + Bare(6981) + "\"\n");
  w.Text("  print \"" + Bare(6982) + "\"\n  print \"" + Bare(6983, "Script") + "\"\n  exit\nfi\n\n");
}

int StanzaFile(const char* fqPrefix, int stanza, std::string* out, const char* command) {
  char name[256];
  int rc = psRvxPrGetStanzaName(stanza, name);
  if (rc != 0) return rc;
  char full[RVXPR_NAME_SIZE];
  rc = psRvxPrBuildFullFn(fqPrefix, name, full, sizeof full, command);
  if (rc == 0) *out = full;
  return rc;
}

// The lines that run a macro stanza through the administrative client
// (`client`): the administrator, the file holding the password and the
// server's port are the script's three arguments; each line of the macro
// is one command, its answers go to the stanza file's log.
void MacroLines(Writer& w, const std::string& client, const std::string& file) {
  w.Text("set +x\n");
  w.Text(Q(client) + " -id=\"$1\" -passwordfile=\"$2\" -port=\"$3\" \\\n");
  w.Text("  < " + Q(file) + " \\\n");
  w.Text("  > " + Q(file + ".log") + " 2>&1\n");
  w.Text("set -x\n\n");
}

// The lines that run a script stanza.
void RunLines(Writer& w, const std::string& file) {
  w.Text(Q(file) + " 2>&1 \\\n");
  w.Text("| tee " + Q(file + ".log") + "\n\n");
}

int MacroStanza(Writer& w, const std::string& client, const char* fqPrefix, int stanza, const char* command) {
  std::string file;
  int rc = StanzaFile(fqPrefix, stanza, &file, command);
  if (rc != 0) return rc;
  MacroLines(w, client, file);
  return w.rc;
}

// The administrative client beside the program in `pgmDir`.
int AdminClient(const char* pgmDir, std::string* client, const char* command) {
  char buffer[RVXPR_NAME_SIZE];
  int rc = BuildAdminClientFn(pgmDir, buffer, sizeof buffer, command);
  if (rc == 0) *client = buffer;
  return rc;
}

int RunStanza(Writer& w, const char* fqPrefix, int stanza, const char* command) {
  std::string file;
  int rc = StanzaFile(fqPrefix, stanza, &file, command);
  if (rc != 0) return rc;
  RunLines(w, file);
  return w.rc;
}

// The copy line of a file the plan holds (the stanza file) to where the
// server reads it (`target`, fully qualified into `buffer`).
int CopyLines(Writer& w, const char* fqPrefix, int stanza, const char* name, char* buffer, int size,
              int failMessage, bool last, rvxPrParms* p) {
  char full[RVXPR_OPT_NAME_SIZE];
  if (GetDirVarAndBuildFullFn(name, full, sizeof full, p->commandName) != 0 || RvxPrUnscriptable(full)) {
    outMsgf(failMessage, p->commandName);
    return RVXPR_NOT_QUALIFIED;
  }
  std::string file;
  int rc = StanzaFile(fqPrefix, stanza, &file, p->commandName);
  if (rc != 0) return rc;
  w.Text("cp " + Q(file) + " \\\n").Text("    " + Q(full) + (last ? "\n\n" : "\n"));
  if (w.rc != 0) {
    outMsgf(failMessage, p->commandName);
    return w.rc;
  }
  std::snprintf(buffer, size, "%s", full);
  return 0;
}

}  // namespace

int psRvxPrRecScrDisasterMode(const PackedDate* backupDate, const char* fqPrefix, FILE* file, char* optFile,
                              char* volHist, char* devConf, const char* pgmName, const char* pgmDir,
                              rvxPrParms* p) {
  Writer w{file, p};
  w.Text(kShell).Msg(9530).Msg(9531).Msg(9532);
  ParameterCheck(w);
  w.Msg(9543);
  if (w.rc != 0) return w.rc;
  char cwd[RVXPR_NAME_SIZE];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    OUT_DIAG("Error obtaining path name of the current working directory, errno = %d.~", errno);
    return RVXPR_FS_FAILED;
  }
  if (RvxPrUnscriptable(cwd)) {
    OUT_DIAG("Error obtaining path name of the current working directory, errno = %d.~", EINVAL);
    return RVXPR_FS_FAILED;
  }
  w.Text("cd " + Q(cwd) + "\n\n").Msg(9533);
  if (w.rc != 0) return w.rc;
  PlatformOptions* po = psPlatformOptions();
  if (po == nullptr || po->optionFilePath[0] == '\0') {
    OUT_DIAG("Cannot obtain the server options file name.~");
    return RVXPR_ERROR;
  }
  int rc = CopyLines(w, fqPrefix, 24, po->optionFilePath, optFile, RVXPR_OPT_NAME_SIZE, 9584, false, p);
  if (rc != 0) return rc;
  char hist[RVXPR_NAME_SIZE], conf[RVXPR_NAME_SIZE];
  rvxPrGetVhistDconfFNames(hist, conf);
  rc = CopyLines(w, fqPrefix, 22, hist[0] != '\0' ? hist : kDefaultVolHist, volHist, RVXPR_NAME_SIZE, 9585, false,
                 p);
  if (rc != 0) return rc;
  rc = CopyLines(w, fqPrefix, 23, conf[0] != '\0' ? conf : kDefaultDevConf, devConf, RVXPR_NAME_SIZE, 9586, true,
                 p);
  if (rc != 0) return rc;
  w.Text(std::string("export ZOZUZAR_CONFIG=") + Q(optFile) + "\n\n");
  const char* dirVar = std::getenv("ZOZUZAR_DIR");
  if (dirVar != nullptr && dirVar[0] != '\0') {
    char dir[RVXPR_NAME_SIZE];
    if (PvrExpandPath(dirVar, dir, sizeof dir) == 0 || RvxPrUnscriptable(dir)) {
      OUT_DIAG("Cannot generate fully qualified directory name for '%s'.~", dirVar);
      return RVXPR_NOT_QUALIFIED;
    }
    w.Text(std::string("export ZOZUZAR_DIR=") + Q(dir) + "\n\n");
  }
  w.Msg(9534);
  if (w.rc == 0) rc = RunStanza(w, fqPrefix, 12, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9535);
  if (w.rc == 0) rc = RunStanza(w, fqPrefix, 15, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  // The program runs in the server role: the utility mode restores, the
  // role word starts the server.
  const std::string server = std::string(pgmDir) + pgmName;
  std::string client;
  rc = AdminClient(pgmDir, &client, p->commandName);
  if (rc != 0) return rc;
  w.Msg(9536);
  const bool none = backupDate->year == 0 && backupDate->mon == 0 && backupDate->day == 0;
  char date[16], time[16];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", backupDate->mon, backupDate->day,
                none ? 0 : backupDate->year + 1900);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", backupDate->hour, backupDate->min, backupDate->sec);
  w.Text(std::string(none ? "# " : "") + Q(server) + " -serverrole restore db todate=" + date + " totime=" + time +
         " source=" + (p->source == 1 ? "dbs" : "dbb") + "\n\n");
  // Without a console of its own (QUIET): its messages go to nohup.out.
  w.Msg(9537).Text("nohup " + Q(server) + " -serverrole quiet &\n");
  w.Msg(9538, "print", client.c_str(), "print").Text("read pause\n\n");
  w.Msg(9539);
  if (w.rc == 0) rc = MacroStanza(w, client, fqPrefix, 16, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9540);
  if (w.rc == 0) rc = MacroStanza(w, client, fqPrefix, 17, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9541);
  if (w.rc == 0) rc = MacroStanza(w, client, fqPrefix, 18, p->commandName);
  return w.rc != 0 ? w.rc : rc;
}

int psRvxPrRecScrNormalMode(const char* fqPrefix, FILE* file, const char* pgmDir, rvxPrParms* p) {
  std::string client;
  if (int rc = AdminClient(pgmDir, &client, p->commandName); rc != 0) return rc;
  Writer w{file, p};
  w.Text(kShell).Msg(9544).Msg(9545).Msg(9546);
  ParameterCheck(w);
  w.Msg(9547);
  int rc = 0;
  if (w.rc == 0) rc = RunStanza(w, fqPrefix, 19, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9548);
  if (w.rc == 0) rc = MacroStanza(w, client, fqPrefix, 20, p->commandName);
  if (w.rc != 0 || rc != 0) return w.rc != 0 ? w.rc : rc;
  w.Msg(9549);
  if (w.rc == 0) rc = MacroStanza(w, client, fqPrefix, 21, p->commandName);
  return w.rc != 0 ? w.rc : rc;
}

namespace {

int CreateDbOrLogVolumes(Writer& w, const dbLogVolList* list, int rawMsg, int formatMsg, int removeMsg,
                         const char* display) {
  for (const dbLogVolEntry* e = list->first; e != nullptr && w.rc == 0; e = e->next) {
    int type = 0;
    int rc = RvxPrUnscriptable(e->volName) ? RVXPR_NOT_FOUND : GetDiskType(e->volName, &type);
    if (rc == RVXPR_NOT_FOUND) {
      outMsgf(9581, w.p->commandName, e->volName, display);
      continue;
    }
    if (rc != 0) return rc;
    const unsigned long size = e->available;
    if (type == 1) {
      w.Msg(rawMsg, e->volName, static_cast<int>(size));
      continue;
    }
    w.Msg(removeMsg, e->volName).Text(" rm -f " + Q(e->volName) + "\n");
    w.Msg(formatMsg, e->volName, static_cast<int>(size));
    // An empty file of the volume's size and its header's megabyte; the
    // program's FORMAT mode (the install script) formats it.
    w.Text(" truncate -s " + std::to_string(size + 1) + "M " + Q(e->volName) + "\n");
  }
  return w.rc;
}

}  // namespace

int psRvxPrLogDbVolsCreate(const dbLogVolList* db, const dbLogVolList* log, FILE* file, const char*, const char*,
                           rvxPrParms* p) {
  if (db == nullptr || log == nullptr) {
    OUT_DIAG("Null database and/or volume list anchor.~");
    return RVXPR_ERROR;
  }
  char display[256];
  RvxPrGetDisplayName(12, display);
  Writer w{file, p};
  w.Text(kShell).Msg(9550);
  if (w.rc != 0) return w.rc;
  int rc = CreateDbOrLogVolumes(w, db, 9560, 9551, 9557, display);
  if (rc == 0) rc = CreateDbOrLogVolumes(w, log, 9561, 9552, 9558, display);
  return rc;
}

int psRvxPrInstallLogAndDb(const dbLogVolList* db, const dbLogVolList* log, FILE* file, const char* pgmName,
                           const char* pgmDir, const char* fqPrefix, rvxPrParms* p) {
  std::string logFile, dbFile;
  int rc = StanzaFile(fqPrefix, 13, &logFile, p->commandName);
  if (rc == 0) rc = StanzaFile(fqPrefix, 14, &dbFile, p->commandName);
  if (rc != 0) return rc;
  Writer w{file, p};
  w.Text(kShell).Msg(9553);
  w.Text(" " + Q(std::string(pgmDir) + pgmName) + " -serverrole format \\\n");
  w.Text("  " + std::to_string(log->count) + " file:" + Q(logFile) + " \\\n");
  w.Text("  " + std::to_string(db->count) + " file:" + Q(dbFile) + "\n");
  return w.rc;
}

int psRvxPrPriVolsReplCreate(const stgPoolList* primary, FILE* file, const char* display, rvxPrParms* p,
                             const char*, char postfix) {
  Writer w{file, p};
  w.Text(kShell).Msg(9555).Msg(9556);
  for (const stgPoolEntry* e = primary->first; e != nullptr && w.rc == 0; e = e->next) {
    if (std::strcmp(e->devClass, "DISK") != 0) continue;
    for (const volEntry* v = e->onsite; v != nullptr && w.rc == 0; v = v->next) {
      int type = 0;
      int rc = RvxPrUnscriptable(v->volName) ? RVXPR_NOT_FOUND : GetDiskType(v->volName, &type);
      if (rc == RVXPR_NOT_FOUND) {
        outMsgf(9581, p->commandName, v->volName, display);
        continue;
      }
      if (rc != 0) return rc;
      char mb[64];
      rvxPrFormatFloat(v->capacity, mb, 1);
      if (type == 1) {
        w.Msg(9562, v->volName, e->devClass, mb, e->poolName);
        continue;
      }
      w.Msg(9554, v->volName, e->devClass, mb, e->poolName);
      std::string repl(std::strlen(v->volName) + 2, '\0');
      rvxPrCreateRepName(repl.data(), v->volName, postfix);
      repl.resize(std::strlen(repl.c_str()));
      rc = psRvxPrValidReplName(repl.c_str(), v->volName, display, p->commandName);
      if (rc != 0 && rc != RVXPR_REPL_TOO_LONG) return rc;
      // DEFINE VOLUME of the replacement macro creates and formats it at
      // its size (FORMATSIZE); a file left from an earlier attempt goes.
      w.Text(" rm -f " + Q(repl) + "\n");
      if (rc == RVXPR_REPL_TOO_LONG) outMsgf(6920, p->commandName, repl.c_str(), "DISK", v->volName, display);
    }
  }
  return w.rc;
}
